// Text helpers shared by the kernel-file parsers: lines, white-space separated fields and
// strict number parsing. Numbers must fill their whole field; nothing here allocates.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "common/error.h"
#include "common/text.h"

namespace halvern::procfs {

inline bool isFieldSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Walks `text` line by line. A final line end does not start another (empty) line.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : rest_(text) {}
  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    std::size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line = rest_;
      rest_ = {};
    } else {
      line = rest_.substr(0, nl);
      rest_.remove_prefix(nl + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
};

// Walks the fields of one line, split at runs of white space.
class FieldCursor {
 public:
  explicit FieldCursor(std::string_view line) : rest_(line) {}
  bool next(std::string_view& field) {
    std::size_t i = 0;
    while (i < rest_.size() && isFieldSpace(rest_[i])) ++i;
    if (i == rest_.size()) {
      rest_ = {};
      return false;
    }
    std::size_t j = i;
    while (j < rest_.size() && !isFieldSpace(rest_[j])) ++j;
    field = rest_.substr(i, j - i);
    rest_.remove_prefix(j);
    return true;
  }

 private:
  std::string_view rest_;
};

// `s` in double quotes, as Go's %q writes it.
inline std::string quote(std::string_view s) { return quoteText(s); }

// Why a field is not a number: "parsing "x": invalid syntax" or "... value out of range".
Error numberError(std::string_view field, std::errc why);

template <typename T>
Error parseNumber(std::string_view field, T& out) {
  std::string_view digits = field;
  // A leading plus is accepted for signed and floating values, never for unsigned ones.
  if constexpr (!std::is_unsigned_v<T>) {
    if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  }
  const char* end = digits.data() + digits.size();
  std::from_chars_result r{};
  if constexpr (std::is_floating_point_v<T>) {
    r = std::from_chars(digits.data(), end, out, std::chars_format::general);
  } else {
    r = std::from_chars(digits.data(), end, out, 10);
  }
  if (r.ec != std::errc()) return numberError(field, r.ec);
  if (r.ptr != end || digits.empty()) return numberError(field, std::errc::invalid_argument);
  return {};
}

}  // namespace halvern::procfs
