/*
 * Converts between ZonedTime values (Unix seconds, nanoseconds and a UTC offset in seconds) and
 * RFC 3339 text, and stamps the current time with the local offset. The anonymous helpers turn day
 * counts since 1970-01-01 into Gregorian dates and back. appendRfc3339 moves the instant by the
 * offset, splits it into days and seconds of the day, and writes each field. parseRfc3339 checks
 * the fixed positions, reads an optional fraction and the offset, and subtracts the offset from
 * the local time. floorDiv keeps instants before 1970 on the right day.
 */
#include "cache/zoned_time.h"

#include <time.h>

#include <array>
#include <cstdlib>

namespace halvern {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting January and February as months of the previous year puts the leap day at the end of
  // the year; for example, February 2024 is handled as year 2023.
  y -= m <= 2 ? 1 : 0;
  // Rounds the era toward negative infinity: y = -1 gives (-400)/400 = -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Check for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080 =
  // 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of daysFromCivil; z = 0 yields 1970-01-01.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Rounds toward negative infinity where `/` truncates: floorDiv(-1, 1000000000) is -1, not 0.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Writes exactly `width` digits with leading zeros and drops any higher digits; `v` must not be
// negative and `width` must be at most 8.
void appendDigits(std::string& out, std::int64_t v, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Reads exactly `n` digits at text[pos]; -1 when they are not all digits.
int readDigits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

ZonedTime makeZonedTime(std::chrono::system_clock::time_point t, std::int32_t offsetSeconds) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t secs = floorDiv(ns, 1'000'000'000);
  // Keeps nanos in [0, 1e9): half a second before the epoch gives secs=-1 and nanos=500000000.
  return {secs, static_cast<std::int32_t>(ns - secs * 1'000'000'000), offsetSeconds};
}

ZonedTime localNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_gmtoff is the local offset east of UTC, daylight saving included.
  return makeZonedTime(now, static_cast<std::int32_t>(tm.tm_gmtoff));
}

bool appendRfc3339(std::string& out, const ZonedTime& t) {
  // The text carries the offset in whole minutes, so the wall time is computed with that same
  // offset and the text names exactly the stored instant.
  const std::int64_t offsetMinutes = t.offsetSeconds / 60;
  const std::int64_t local = t.unixSeconds + offsetMinutes * 60;
  const std::int64_t days = floorDiv(local, 86400);
  const std::int64_t secOfDay = local - days * 86400;
  const Civil c = civilFromDays(days);
  // Only years 0000–9999 fit the four-digit field; for any other year it returns false before
  // anything is appended.
  if (c.year < 0 || c.year > 9999) return false;

  appendDigits(out, c.year, 4);
  out += '-';
  appendDigits(out, c.month, 2);
  out += '-';
  appendDigits(out, c.day, 2);
  out += 'T';
  appendDigits(out, secOfDay / 3600, 2);
  out += ':';
  appendDigits(out, secOfDay / 60 % 60, 2);
  out += ':';
  appendDigits(out, secOfDay % 60, 2);
  if (t.nanos != 0) {
    char frac[9];
    std::int64_t n = t.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    std::size_t len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  if (offsetMinutes == 0) {
    out += 'Z';
  } else {
    out += offsetMinutes < 0 ? '-' : '+';
    // An offset of -330 minutes writes "-05:30".
    const std::int64_t m = std::llabs(offsetMinutes);
    appendDigits(out, m / 60, 2);
    out += ':';
    appendDigits(out, m % 60, 2);
  }
  return true;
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
  if (year < 0 || month < 1 || month > 12 || day < 1 ||
      day > static_cast<int>(daysInMonth(year, static_cast<unsigned>(month))) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Once scale reaches 0, any digits past the ninth add nothing, so ".1234567891" becomes
      // 123456789.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int oh = readDigits(s, pos + 1, 2);
    const int om = readDigits(s, pos + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || s[pos + 3] != ':') return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t local =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  // "1970-01-01T01:00:00+01:00": local 3600 minus offset 3600 gives 0.
  return ZonedTime{local - offset, nanos, offset};
}

}  // namespace halvern
