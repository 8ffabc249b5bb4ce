// Text helpers shared by the kernel-file parsers: quoting for messages and strict number
// parsing. Numbers must fill their whole field; nothing here allocates but an error.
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

// `s` in double quotes with quoteText's escapes.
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
