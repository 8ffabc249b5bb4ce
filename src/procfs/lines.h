// Line-by-line reading of kernel text with a bound on the line length, and splitting into
// blank-separated fields.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace halvern {

// The longest line (without its line end) that the readers accept.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024 - 1;

// Calls `fn(line)` for every line of `text`, without the "\n" and without one "\r" before it.
// A text that ends in "\n" has no empty last line. `fn` returns an Error to end the walk at once.
// A line longer than kMaxLineBytes ends the walk with a read error before `fn` sees it.
template <typename Fn>
Error forEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.size() > kMaxLineBytes) return Error::make("line too long (more than 65535 bytes)");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Error err = fn(line)) return err;
  }
  return {};
}

// Splits at runs of ASCII white space (blank, tab, vertical tab, form feed, carriage return).
void splitFields(std::string_view line, std::vector<std::string_view>& out);

}  // namespace halvern
