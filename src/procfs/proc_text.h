// Text helpers shared by the kernel-file parsers: quoting for messages and strict number
// parsing. Numbers must fill their whole field; nothing here allocates but an error.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "common/error.h"
#include "common/number.h"
#include "common/text.h"

namespace halvern::procfs {

// `s` in double quotes with quoteText's escapes.
inline std::string quote(std::string_view s) { return quoteText(s); }

// Why a field is not a number: "parsing "x": invalid syntax" or "... value out of range".
Error numberError(std::string_view field, std::errc why);

// `field`, all of it, as a decimal number: a leading '+' or '-' for signed and floating values,
// no sign for unsigned ones.
template <typename T>
Error parseNumber(std::string_view field, T& out) {
  constexpr NumberSyntax kSyntax = std::is_unsigned_v<T> ? kDigitsOnly : kSigned;
  if (const std::errc ec = parseWholeNumber(field, out, kSyntax); ec != std::errc()) {
    return numberError(field, ec);
  }
  return {};
}

}  // namespace halvern::procfs
