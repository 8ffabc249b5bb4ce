/*
 * Implements the text helpers: UTF-8 checking and repair, JSON string literals, quoting with
 * escapes, RFC 3339 formatting and parsing, ASCII case helpers, cuts for log fields and
 * white-space trimming. utf8SequenceLength is the one acceptance rule used by repair, the JSON
 * writer, quoting and cutForLog, so all of them treat the same bytes as invalid. The JSON writer
 * fills a buffer sized in advance, and appendJsonString grows the string to the worst case and
 * then shrinks it. Times travel as ZonedTime: formatting adds the offset before computing the
 * calendar date, and parsing subtracts it. localOffset reads the process's time zone through
 * localtime_r; nothing else here keeps state.
 */
#include "common/text.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace halvern {

// ---------------------------------------------------------------------------------------------
// UTF-8

std::size_t utf8SequenceLength(const char* p, const char* end) {
  // A read at or past `end` yields 0, which is neither a continuation byte nor inside any accepted
  // range, so a sequence cut short by the end fails with 0 and nothing out of range is read.
  auto at = [&](std::ptrdiff_t k) -> unsigned {
    return p + k < end ? static_cast<unsigned char>(p[k]) : 0u;
  };
  auto cont = [](unsigned c) { return c >= 0x80 && c <= 0xBF; };
  const unsigned c = at(0);
  // C0 and C1 are not accepted as leads because they could only encode two-byte forms of ASCII
  // code points.
  if (c >= 0xC2 && c <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // An E0 lead with a second byte below A0 would encode a value under U+0800, and an ED lead
    // with a second byte of A0 or more would encode a UTF-16 surrogate.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;  // overlong below
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;  // surrogates above
    return at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;  // overlong below
    // F4 followed by 90 or more would encode U+110000 or above.
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;  // beyond U+10FFFF above
    return at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  // Lone continuation bytes, F5 to FF and ASCII all land here, so callers handle ASCII before
  // calling.
  return 0;
}

namespace {

// The first byte at or after `p` that is not ASCII, or `end`.
const char* skipAscii(const char* p, const char* end) {
  while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
  return p;
}

// Offset of the first byte of `s` that is not part of a well-formed sequence, or npos.
std::size_t firstInvalid(std::string_view s) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  // ASCII runs are skipped in bulk, so utf8SequenceLength only ever sees bytes of 0x80 or more,
  // where 0 means invalid.
  for (const char* p = skipAscii(begin, end); p < end; p = skipAscii(p, end)) {
    const std::size_t n = utf8SequenceLength(p, end);
    if (n == 0) return static_cast<std::size_t>(p - begin);
    p += n;
  }
  return std::string_view::npos;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Appends `s` from `from` on, repaired.
void appendRepaired(std::string& out, std::string_view s, std::size_t from) {
  const char* p = s.data() + from;
  const char* const end = s.data() + s.size();
  while (p < end) {
    const char* run = skipAscii(p, end);
    out.append(p, run);
    p = run;
    if (p == end) break;
    const std::size_t n = utf8SequenceLength(p, end);
    // One replacement per bad byte, then the scan resumes at the next byte. A cut "\xE2\x82" gives
    // two U+FFFD: E2 fails, and 0x82 then fails on its own as a lone continuation byte.
    if (n == 0) {
      out.append(kReplacement);
      ++p;
    } else {
      out.append(p, n);
      p += n;
    }
  }
}

}  // namespace

bool isValidUtf8(std::string_view s) { return firstInvalid(s) == std::string_view::npos; }

std::string toValidUtf8(std::string_view s) {
  const std::size_t bad = firstInvalid(s);
  // Valid input is copied once. Otherwise everything before `bad` is already known to be valid and
  // is copied as it is.
  if (bad == std::string_view::npos) return std::string(s);
  std::string out;
  // Each replaced byte grows from one byte to three, so text with many bad bytes still reallocates
  // beyond this reserve.
  out.reserve(s.size() + 8);
  out.append(s.substr(0, bad));
  appendRepaired(out, s, bad);
  return out;
}

bool makeValidUtf8(std::string& s) {
  const std::size_t bad = firstInvalid(s);
  if (bad == std::string_view::npos) return false;
  std::string out;
  out.reserve(s.size() + 8);
  out.append(s, 0, bad);
  appendRepaired(out, s, bad);
  s = std::move(out);
  return true;
}

// ---------------------------------------------------------------------------------------------
// JSON strings

namespace {

// Bytes copied as they are inside a JSON string.
constexpr auto kJsonPlain = [] {
  std::array<bool, 256> t{};
  // DEL (0x7F) counts as plain. Bytes of 0x80 or more are not marked here, because they go through
  // the UTF-8 check instead.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

template <std::size_t N>
char* put(char* p, const char (&literal)[N]) {
  // N - 1 drops the literal's terminating NUL, so no NUL is written into the buffer.
  std::memcpy(p, literal, N - 1);
  return p + N - 1;
}

}  // namespace

// Works on raw memory without a check per byte: the cache file writes every label through here,
// and a rewrite of a large cache must stay cheap.
char* writeJsonString(char* p, std::string_view s) {
  *p++ = '"';
  const char* b = s.data();
  const char* const e = b + s.size();
  while (b < e) {
    const char* run = b;
    while (b < e && kJsonPlain[static_cast<unsigned char>(*b)]) ++b;
    // Each run of plain bytes is copied with a single memcpy.
    std::memcpy(p, run, static_cast<std::size_t>(b - run));
    p += b - run;
    if (b == e) break;
    const auto c = static_cast<unsigned char>(*b);
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(b, e);
      if (n != 0) {
        std::memcpy(p, b, n);
        p += n;
        b += n;
      } else {
        // An invalid byte costs six output bytes. This is the worst case per input byte, and it
        // gives jsonStringBound its 6 * n + 2.
        p = put(p, "\\ufffd");
        ++b;
      }
      continue;
    }
    switch (c) {
      case '"':
        p = put(p, "\\\"");
        break;
      case '\\':
        p = put(p, "\\\\");
        break;
      case '\n':
        p = put(p, "\\n");
        break;
      case '\r':
        p = put(p, "\\r");
        break;
      case '\t':
        p = put(p, "\\t");
        break;
      default:
        p = put(p, "\\u00");
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
    }
    ++b;
  }
  *p++ = '"';
  return p;
}

void appendJsonString(std::string& out, std::string_view s) {
  const std::size_t used = out.size();
  // For example, a two-byte input a" grows `out` by 14 bytes; the writer produces five bytes
  // ("a\""), and the second resize trims the rest. out.data() is read only after the first resize,
  // so the pointer stays valid.
  out.resize(used + jsonStringBound(s.size()));
  char* end = writeJsonString(out.data() + used, s);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

// ---------------------------------------------------------------------------------------------
// Quoting

namespace {

void appendHex(std::string& out, std::uint32_t v, int digits) {
  // Digits are written most significant first: v = 0x1F with two digits gives "1f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// The code point of a sequence that utf8SequenceLength accepted with length `n`.
std::uint32_t codePoint(const char* p, std::size_t n) {
  static constexpr unsigned kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // The mask keeps the lead byte's payload bits for the given length. E2 82 AC gives 0x2, then
  // 0x82, then 0x20AC.
  std::uint32_t cp = static_cast<unsigned char>(p[0]) & kLeadMask[n];
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(p[k]) & 0x3F);
  return cp;
}

bool printable(std::uint32_t cp) {
  // Only code points of 0x80 or more arrive here, so this rejects 0x80 to 0xA0.
  if (cp <= 0xA0) return false;  // C1 controls and the no-break space (ASCII: the caller)
  if (cp == 0xAD || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F)) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // The mask test catches U+xxFFFE and U+xxFFFF in every plane, for example 0x1FFFF.
  if ((cp >= 0xFFF9 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE) return false;
  // This covers planes 15 and 16. utf8SequenceLength already caps the value at U+10FFFF.
  if (cp >= 0xF0000) return false;  // private use planes
  return true;
}

// The escapes that have a letter of their own, plus the quote and the backslash.
const char* shortEscape(unsigned char c) {
  constexpr std::string_view kFrom = "\"\\\a\b\f\n\r\t\v";
  constexpr const char* kTo[] = {"\\\"", "\\\\", "\\a", "\\b", "\\f", "\\n", "\\r", "\\t", "\\v"};
  // kFrom and kTo are parallel, and NUL is not in kFrom (a string_view of a literal excludes the
  // terminator), so NUL falls through to \x00.
  const std::size_t i = kFrom.find(static_cast<char>(c));
  return i == std::string_view::npos ? nullptr : kTo[i];
}

}  // namespace

void appendQuotedText(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (const char* esc = shortEscape(c)) {
        out += esc;
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        appendHex(out, c, 2);
      } else {
        out += static_cast<char>(c);
      }
      ++p;
      continue;
    }
    const std::size_t n = utf8SequenceLength(p, end);
    if (n == 0) {
      // Each invalid byte is escaped alone, and the scan resumes at the next byte.
      out += "\\x";
      appendHex(out, c, 2);
      ++p;
      continue;
    }
    const std::uint32_t cp = codePoint(p, n);
    if (printable(cp)) {
      out.append(p, n);
    } else {
      out += cp > 0xFFFF ? "\\U" : "\\u";
      appendHex(out, cp, cp > 0xFFFF ? 8 : 4);
    }
    p += n;
  }
  out += '"';
}

std::string quoteText(std::string_view s) {
  std::string out;
  appendQuotedText(out, s);
  return out;
}

// ---------------------------------------------------------------------------------------------
// RFC 3339

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// The days of 0000-01-01 and 9999-12-31 since the Unix epoch: the years RFC 3339 can write.
constexpr std::int64_t kFirstDay = -719528;
constexpr std::int64_t kLastDay = 2932896;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // This rounds toward negative infinity rather than zero. floorDiv(-1, 86400) is -1, so an
  // instant before 1970 falls on the previous day with a non-negative second of day.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void appendDigits(std::string& out, std::int64_t v, int width) {
  char buf[10];
  // Writes exactly `width` digits with leading zeros. `v` must be non-negative and `width` at most
  // 10; higher digits are dropped.
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Reads exactly `n` digits at text[pos]; -1 when they are not all digits.
int readDigits(std::string_view text, std::size_t pos, std::size_t n) {
  // A field that runs past the end returns -1 instead of reading out of range.
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::int32_t localOffset(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_gmtoff is the offset east of UTC, including daylight saving time in effect at `secs`.
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace

ZonedTime makeZonedTime(std::chrono::system_clock::time_point t, std::int32_t offsetSeconds) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Floor division keeps nanos within 0 to 999,999,999 before the epoch: -1 ns gives secs -1 and
  // nanos 999,999,999.
  const std::int64_t secs = floorDiv(ns, kNanosPerSecond);
  return {secs, static_cast<std::int32_t>(ns - secs * kNanosPerSecond), offsetSeconds};
}

ZonedTime localZonedTime(std::chrono::system_clock::time_point t) {
  return makeZonedTime(t, localOffset(std::chrono::system_clock::to_time_t(t)));
}

ZonedTime localNow() { return localZonedTime(std::chrono::system_clock::now()); }

bool appendRfc3339(std::string& out, const ZonedTime& t) {
  // The text carries the offset in whole minutes, so the wall time is computed with that same
  // offset and the text names exactly the stored instant.
  const std::int64_t offsetMinutes = t.offsetSeconds / 60;
  // The division truncates toward zero, so -3690 s gives -61 minutes. The text then reads -01:01,
  // and the wall time uses -3660 s.
  const std::int64_t local = t.unixSeconds + offsetMinutes * 60;
  const std::int64_t day = floorDiv(local, 86400);
  // The range is checked before anything is appended, so `out` is untouched when false is
  // returned.
  if (day < kFirstDay || day > kLastDay) return false;
  // For example, local = 90061 gives day 1 and secOfDay 3661, which is 1970-01-02T01:01:01.
  const std::int64_t secOfDay = local - day * 86400;
  const std::chrono::year_month_day date{sys_days{days{day}}};

  appendDigits(out, static_cast<int>(date.year()), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  appendDigits(out, secOfDay / 3600, 2);
  out += ':';
  appendDigits(out, secOfDay / 60 % 60, 2);
  out += ':';
  appendDigits(out, secOfDay % 60, 2);
  if (t.nanos != 0) {
    std::int64_t frac = t.nanos;
    int digits = 9;
    // Trailing zeros are stripped: 500,000,000 becomes frac 5 with one digit, giving ".5". The
    // loop ends because nanos is not zero.
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out += '.';
    appendDigits(out, frac, digits);
  }
  if (offsetMinutes == 0) {
    out += 'Z';
  } else {
    out += offsetMinutes < 0 ? '-' : '+';
    const std::int64_t m = std::llabs(offsetMinutes);
    appendDigits(out, m / 60, 2);
    out += ':';
    appendDigits(out, m % 60, 2);
  }
  return true;
}

std::string formatRfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::string out;
  out.reserve(25);
  // A clock beyond the year 9999 leaves the field empty rather than wrong.
  appendRfc3339(out, ZonedTime{secs, 0, localOffset(secs)});
  return out;
}

std::optional<ZonedTime> parseRfc3339(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const int year = readDigits(s, 0, 4);
  const int month = readDigits(s, 5, 2);
  const int day = readDigits(s, 8, 2);
  const int hour = readDigits(s, 11, 2);
  const int minute = readDigits(s, 14, 2);
  const int second = readDigits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() rejects dates such as 2023-02-29 or month 13. A leap second of 60 is refused.
  if (!date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int32_t scale = 100'000'000;
    // Digits past the ninth are read with scale 0 and dropped: ".1234567891" keeps 123456789.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot with no digits after it is refused.
    if (pos == start) return std::nullopt;
  }
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int oh = readDigits(s, pos + 1, 2);
    const int om = readDigits(s, pos + 4, 2);
    // A failed `om` short-circuits before s[pos + 3]; a successful one proves pos + 6 is within
    // the text, so that read is in range.
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || s[pos + 3] != ':') return std::nullopt;
    // "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the offset makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  // This is the wall time in seconds. Subtracting the offset gives UTC:
  // "2024-01-01T00:00:00+01:00" becomes 2023-12-31T23:00Z.
  const std::int64_t local = sys_days{date}.time_since_epoch().count() * 86400 +
                             std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  return ZonedTime{local - offset, nanos, offset};
}

// ---------------------------------------------------------------------------------------------
// Log fields

namespace {

// Only A to Z are changed, whatever the locale.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The size check comes first, so the three-iterator std::equal never reads past the end of `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

std::string_view cutForLog(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // The character the cut falls into starts at most three bytes before it; a cut inside a
  // well-formed character moves to its start, anything else is cut where it stands.
  std::size_t lead = max;
  // This walks back over at most three continuation bytes. For "a€b" (61 E2 82 AC 62) with max 2,
  // lead moves from 2 to 1. The sequence at 1 has length 3 and ends past 2, so the cut falls at 1
  // and leaves "a".
  while (lead > 0 && max - lead < 3 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) {
    --lead;
  }
  const std::size_t n = utf8SequenceLength(s.data() + lead, s.data() + s.size());
  // An invalid sequence at `lead`, or one that ends within `max`, keeps the cut at `max`.
  return s.substr(0, n != 0 && lead + n > max ? lead : max);
}

namespace {

// Length of a Unicode white-space character encoded at s[i], or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The range from tab to carriage return also covers line feed, vertical tab and form feed.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  if (c == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9A &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    return 3;  // U+1680
  }
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    unsigned char e = static_cast<unsigned char>(s[i + 2]);
    // E2 80 80 to 8A is U+2000 to U+200A; A8 and A9 are the line and paragraph separators; AF is
    // U+202F.
    if (d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (d == 0x81 && e == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    return 3;  // U+3000
  }
  return 0;
}

// Length of a white-space character that ends exactly at s[end-1], or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    // A match must have exactly `len` bytes, so the space found ends at `end`. Lengths are tried
    // from the shortest.
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = spaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  // `e > b` keeps the trailing trim from crossing the leading one, so text made only of spaces
  // gives an empty view.
  while (e > b) {
    std::size_t n = spaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

}  // namespace halvern
