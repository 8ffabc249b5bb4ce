// Text that leaves the process: UTF-8 checks and repair, JSON strings, quoting with escapes,
// RFC 3339 time stamps and cuts for log fields. One rule each, so the log, the wire and the cache
// file write the same bytes for the same input.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvern {

// ---------------------------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence that starts at `p` (a byte >= 0x80), or 0 when it is
// not one: overlong forms, surrogates, code points above U+10FFFF and cut sequences are not.
std::size_t utf8SequenceLength(const char* p, const char* end);

bool isValidUtf8(std::string_view s);

// `s` with every byte that is not part of a well-formed sequence replaced by U+FFFD, one per
// byte: the same rule the JSON writer applies, so a repaired text writes as the original does.
std::string toValidUtf8(std::string_view s);
// The same in place; false, with `s` untouched, when it was valid already.
bool makeValidUtf8(std::string& s);

// ---------------------------------------------------------------------------------------------
// JSON strings

// The most bytes `writeJsonString` writes for `n` input bytes (each escaped to six, and quotes).
constexpr std::size_t jsonStringBound(std::size_t n) { return 6 * n + 2; }

// Writes `s` as a JSON string literal with its quotes at `p`, which must have room for
// jsonStringBound(s.size()) bytes; returns the end. `"` and `\` are escaped, line feed, carriage
// return and tab as \n \r \t, other bytes below 0x20 as \u00xx; DEL and every well-formed UTF-8
// character stay as they are; each byte that is not valid UTF-8 becomes \ufffd.
char* writeJsonString(char* p, std::string_view s);

// The same, appended to `out`.
void appendJsonString(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------------------------
// Quoting

// `s` in double quotes: `"` and `\` escaped, \a \b \f \n \r \t \v for those controls, \xNN for
// other control bytes, DEL and bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for
// characters that do not print (C1 controls, separators other than the blank, format characters,
// private use); every other character as it stands.
std::string quoteText(std::string_view s);
void appendQuotedText(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------------------------
// RFC 3339

// A wall-clock instant with the UTC offset of the zone it was read in, so a time stamp read from
// a file is written back with the same text.
struct ZonedTime {
  std::int64_t unixSeconds = 0;
  std::int32_t nanos = 0;          // 0 to 999,999,999
  std::int32_t offsetSeconds = 0;  // east of UTC
  bool operator==(const ZonedTime&) const = default;
};

// `t` in the zone that is `offsetSeconds` east of UTC.
ZonedTime makeZonedTime(std::chrono::system_clock::time_point t, std::int32_t offsetSeconds);
// `t` in the process's local time zone.
ZonedTime localZonedTime(std::chrono::system_clock::time_point t);
ZonedTime localNow();

// Appends "2024-05-01T10:20:30.5+02:00": the date and time in the stored zone, a fraction of at
// most nine digits without trailing zeros (none for whole seconds), then the offset, or "Z" for
// a zero offset. False, with nothing appended, when the year lies outside 0000 to 9999.
bool appendRfc3339(std::string& out, const ZonedTime& t);

// Whole seconds in the local time zone, as the log writes them: "2026-12-16T08:14:11+01:00".
std::string formatRfc3339(std::chrono::system_clock::time_point t);

// The inverse of appendRfc3339; accepts any number of fraction digits (nanoseconds kept) and
// lower-case "t" and "z". std::nullopt for anything that is not a valid date and time.
std::optional<ZonedTime> parseRfc3339(std::string_view text);

// `s` with the ASCII letters in lower case (URL schemes, host names).
std::string asciiLower(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case (header
// names, content codings); other bytes must match exactly, whatever the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------------------------
// Log fields

inline constexpr std::size_t kLogFieldMax = 1024;

// At most `max` bytes of `s`, never ending inside a UTF-8 character: a peer's error text of
// megabytes goes to the log as its first KiB.
std::string_view cutForLog(std::string_view s, std::size_t max = kLogFieldMax);

// Leading and trailing white space removed (blanks, tabs, line ends, vertical tab, form feed,
// and the Unicode spaces U+0085, U+00A0 and the U+2000 block when encoded in UTF-8).
std::string_view trimSpace(std::string_view s);

}  // namespace halvern
