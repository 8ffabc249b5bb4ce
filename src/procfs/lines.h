// Line-by-line reading of kernel text with a bound on the line length, and splitting into
// blank-separated fields: the one splitter every kernel-file parser uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace halvern::procfs {

// The longest line (without its line end) that the line-by-line readers accept, so that one
// runaway line cannot make a reading unbounded.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024 - 1;
// For texts whose whole size the reader already bounds, and whose lines may legitimately be
// long: the "intr" line of /proc/stat lists every interrupt and passes 64 KiB on large machines.
inline constexpr std::size_t kNoLineLimit = static_cast<std::size_t>(-1);

inline bool isFieldSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Calls `fn(line)` for every line of `text`, without the "\n" and without one "\r" before it.
// A text that ends in "\n" has no empty last line. `fn` returns an Error to end the walk at once.
// A line longer than `maxLineBytes` ends the walk with "line too long (more than N bytes)"
// before `fn` sees it.
template <typename Fn>
Error forEachLine(std::string_view text, Fn&& fn, std::size_t maxLineBytes = kMaxLineBytes) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.size() > maxLineBytes) {
      return Error::make("line too long (more than " + std::to_string(maxLineBytes) + " bytes)");
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Error err = fn(line)) return err;
  }
  return {};
}

// As forEachLine, for the kernel's tables whose first line names the columns: `fn` sees every
// line but the first.
template <typename Fn>
Error forEachLineAfterHeader(std::string_view text, Fn&& fn,
                             std::size_t maxLineBytes = kMaxLineBytes) {
  bool header = true;
  return forEachLine(
      text,
      [&](std::string_view line) -> Error {
        if (header) {
          header = false;
          return {};
        }
        return fn(line);
      },
      maxLineBytes);
}

// Splits at runs of ASCII white space (blank, tab, line feed, vertical tab, form feed, carriage
// return). `out` is cleared first, so one vector serves every line of a parse.
void splitFields(std::string_view line, std::vector<std::string_view>& out);

}  // namespace halvern::procfs
