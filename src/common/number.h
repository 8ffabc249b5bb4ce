// Strict number parsing: a number fills its whole field (or, for parseLeadingNumber, is cut from
// the front of a text), in one base, with the signs its caller allows and nothing else: no
// blanks, no locale, no base guessed from the text unless asked. Callers turn the std::errc into
// their own error texts.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace halvern {

// How a number may be written beyond its digits.
struct NumberSyntax {
  int base = 10;            // of integers, 2 to 36; floating values are always decimal
  bool plus = false;        // a leading '+' is taken (but never a second sign after it)
  bool minus = false;       // a leading '-' is taken; only by signed and floating types
  bool basePrefix = false;  // after the sign, "0x" makes the base 16 and "0o" makes it 8
};

// Digits only (no sign), in `base`.
inline constexpr NumberSyntax kDigitsOnly{};
// An optional '+' or '-' before decimal digits.
inline constexpr NumberSyntax kSigned{.plus = true, .minus = true};

// Parses a number from the front of `text` and removes its characters from `text`. Errors:
// invalid_argument when no digit follows the sign (or a sign the syntax refuses, or a second
// sign), result_out_of_range when the digits there are do not fit T. `text` and `out` are left as
// they were on failure. Floating values take what std::from_chars takes in its general format
// (".5", "1e3", "inf", "nan").
template <typename T>
requires std::integral<T> || std::floating_point<T> std::errc parseLeadingNumber(
    std::string_view& text, T& out, NumberSyntax syntax) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    const bool allowed = negative ? syntax.minus && std::is_signed_v<T> : syntax.plus;
    if (!allowed) return std::errc::invalid_argument;
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::errc::invalid_argument;
  }
  const char* end = s.data() + s.size();
  if constexpr (std::floating_point<T>) {
    T value{};
    const auto r = std::from_chars(s.data(), end, value, std::chars_format::general);
    if (r.ec != std::errc()) return r.ec;
    out = negative ? -value : value;
    text.remove_prefix(static_cast<std::size_t>(r.ptr - text.data()));
  } else {
    int base = syntax.base;
    if (syntax.basePrefix && s.starts_with("0x")) {
      base = 16;
      s.remove_prefix(2);
    } else if (syntax.basePrefix && s.starts_with("0o")) {
      base = 8;
      s.remove_prefix(2);
    }
    // The magnitude is read unsigned, which takes no sign, so that the most negative value is
    // representable.
    using Magnitude = std::make_unsigned_t<T>;
    Magnitude magnitude = 0;
    const auto r = std::from_chars(s.data(), end, magnitude, base);
    if (r.ec != std::errc()) return r.ec;
    // A negative value may go one further: the magnitude of the most negative value.
    constexpr auto kMax = static_cast<Magnitude>(std::numeric_limits<T>::max());
    if (magnitude > kMax && !(negative && magnitude - 1 == kMax)) {
      return std::errc::result_out_of_range;
    }
    out = negative ? static_cast<T>(Magnitude{0} - magnitude) : static_cast<T>(magnitude);
    text.remove_prefix(static_cast<std::size_t>(r.ptr - text.data()));
  }
  return {};
}

// Parses all of `field` as one number. Errors as parseLeadingNumber's, and invalid_argument for
// an empty field or characters after the number; a value out of range is reported as such even
// when junk follows it. `out` is left as it was on failure.
template <typename T>
requires std::integral<T> || std::floating_point<T> std::errc parseWholeNumber(
    std::string_view field, T& out, NumberSyntax syntax = kDigitsOnly) {
  T value{};
  if (const std::errc ec = parseLeadingNumber(field, value, syntax); ec != std::errc()) return ec;
  if (!field.empty()) return std::errc::invalid_argument;
  out = value;
  return {};
}

// A TCP or UDP port: one to five decimal digits, no sign, at most 65535 (0 included: "any port"
// where the caller allows it).
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace halvern
