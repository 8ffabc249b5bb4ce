/*
 * Table-driven checks of the text helpers: UTF-8 validation and repair, JSON string writing,
 * trimming, quoting for display, RFC 3339 formatting and parsing, and cutting to a byte bound. The
 * UTF-8 table is shared by the repair test and the JSON writer test, which ties both to the same
 * replacement rule. The local-zone test changes the process TZ and sets it back afterwards.
 */
#include "common/text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace halvern {
namespace {

using namespace std::chrono_literals;

// Inputs that are not UTF-8 in the ways that matter: a stray byte, a cut sequence, an encoded
// surrogate, an overlong form, a code point beyond U+10FFFF, and continuation bytes alone.
struct Utf8Case {
  const char* name;
  std::string in;
  // Each bad byte gets its own U+FFFD, so the two bytes left of a cut three-byte sequence become
  // two replacements.
  std::string repaired;  // every bad byte as U+FFFD
};

const std::vector<Utf8Case>& utf8Cases() {
  // A function-local static, built on first use and shared by both tests that loop over it.
  static const std::vector<Utf8Case> cases = {
      {"empty", "", ""},
      {"ascii", "plain /dev/sda1", "plain /dev/sda1"},
      {"two to four bytes", "gr\u00fc\u00df \u20ac\U0001d11e", "gr\u00fc\u00df \u20ac\U0001d11e"},
      {"stray byte", "bad\xFF", "bad\xEF\xBF\xBD"},
      {"cut at the end", "cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "s\xED\xA0\x80", "s\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "o\xC0\xAFz", "o\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"continuation bytes alone", "\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  return cases;
}

TEST(Utf8, ChecksAndRepairsEveryBadByteAsOneReplacement) {
  for (const Utf8Case& c : utf8Cases()) {
    SCOPED_TRACE(c.name);
    // A case counts as valid exactly when repair leaves it unchanged.
    const bool valid = c.in == c.repaired;
    EXPECT_EQ(isValidUtf8(c.in), valid);
    EXPECT_EQ(toValidUtf8(c.in), c.repaired);
    EXPECT_TRUE(isValidUtf8(c.repaired));

    std::string inPlace = c.in;
    // makeValidUtf8 reports whether it changed the string, the opposite of validity.
    EXPECT_EQ(makeValidUtf8(inPlace), !valid);
    EXPECT_EQ(inPlace, c.repaired);
  }
}

TEST(JsonString, EscapesControlsAndStaysValidJson) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"quote and backslash", "q\"b\\s", R"("q\"b\\s")"},
      {"short escapes", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other controls", std::string("\x00\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"slash, DEL and HTML characters stay", "/\x7f<>&", "\"/\x7f<>&\""},
      {"valid UTF-8 stays", "gr\u00fc\u00df", "\"gr\u00fc\u00df\""},
      {"invalid bytes", "a\xFFq\xE2\x82", R"("a\ufffdq\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The non-empty start checks that appendJsonString appends and keeps what is already there.
    std::string out = "prefix:";
    appendJsonString(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want);
    // With exceptions off, nlohmann returns a discarded value on bad JSON, which fails is_string
    // instead of throwing.
    const auto parsed = nlohmann::json::parse(c.want, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(parsed.is_string());
    EXPECT_EQ(parsed.get<std::string>(), toValidUtf8(c.in));
  }
  // The writer and the repair follow one rule: a label repaired before it is sent reads back
  // from the cache file as the same text.
  for (const Utf8Case& c : utf8Cases()) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendJsonString(out, c.in);
    const auto parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(parsed.is_string());
    EXPECT_EQ(parsed.get<std::string>(), c.repaired);
  }
}

TEST(JsonString, NeverWritesBeyondItsBound) {
  const std::string worst(64, '\x01');
  // The one byte past the bound is a sentinel: an overrun would overwrite the '#'.
  std::string buf(jsonStringBound(worst.size()) + 1, '#');
  char* end = writeJsonString(buf.data(), worst);
  EXPECT_EQ(static_cast<std::size_t>(end - buf.data()), jsonStringBound(worst.size()));
  EXPECT_EQ(buf.back(), '#');
}

TEST(TrimSpace, TrimsAsciiAndUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace("  abc \n"), "abc");
  EXPECT_EQ(trimSpace("\t\r\n "), "");
  // No-break space and em space count as space at either end; the inner ASCII space stays.
  EXPECT_EQ(trimSpace("\xC2\xA0x y\xE2\x80\x83"), "x y");
}

TEST(QuoteText, QuotesWithEscapesForEveryUnprintableCharacter) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "cpu0 1 2", R"("cpu0 1 2")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"letter escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"invalid UTF-8", "\xFFz\xE2\x82", R"("\xffz\xe2\x82")"},
      {"printable UTF-8 stays", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"no-break space, zero width space, private use",
       "\xC2\xA0\xE2\x80\x8B\xEE\x80\x80\xF3\xB0\x80\x80", R"("\u00a0\u200b\ue000\U000f0000")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoteText(c.in), c.want);
    std::string out = "x=";
    appendQuotedText(out, c.in);
    EXPECT_EQ(out, "x=" + c.want);
  }
}

TEST(Rfc3339, FormatsAndReadsBack) {
  struct Case {
    // Seconds since the epoch, nanoseconds and zone offset in seconds; the fraction prints without
    // trailing zeros, as .5 and .000001 show.
    ZonedTime t;
    const char* want;
  };
  const Case cases[] = {
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {{1714558830, 500'000'000, 7200}, "2024-05-01T12:20:30.5+02:00"},
      {{1714558830, 123'456'789, -12600}, "2024-05-01T06:50:30.123456789-03:30"},
      {{1714558830, 1000, 0}, "2024-05-01T10:20:30.000001Z"},
      {{1709164800, 0, 3600}, "2024-02-29T01:00:00+01:00"},
      {{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(appendRfc3339(out, c.t));
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(parseRfc3339(out), c.t);
  }

  // Years outside 0000 to 9999 are refused, and each refused call leaves out as it was.
  std::string out;
  EXPECT_FALSE(appendRfc3339(out, {253402300800, 0, 0}));  // year 10000
  EXPECT_FALSE(appendRfc3339(out, {-62167219201, 0, 0}));  // year -1
  EXPECT_FALSE(appendRfc3339(out, {INT64_MAX, 0, 0}));
  EXPECT_EQ(out, "");
}

TEST(Rfc3339, AcceptsLowerCaseAndLongFractions) {
  // Digits past the ninth are dropped, not rounded: .1234567891 reads as 123456789 ns.
  EXPECT_EQ(parseRfc3339("2024-05-01t10:20:30.1234567891z"),
            (ZonedTime{1714558830, 123'456'789, 0}));
}

TEST(Rfc3339, RefusesWhatIsNotADateAndTime) {
  // Each entry breaks one rule: no time or zone, a space separator, a day that does not exist, a
  // field out of range, an empty fraction, an offset without a colon or of 24 hours, trailing
  // text, a one-digit month or a signed year.
  const char* cases[] = {
      "",
      "2024-05-01",
      "2024-05-01 10:20:30Z",
      "2024-05-01T10:20:30",
      "2024-02-30T10:20:30Z",
      "2023-02-29T10:20:30Z",
      "2024-13-01T10:20:30Z",
      "2024-00-01T10:20:30Z",
      "2024-05-00T10:20:30Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00Z",
      "2024-05-01T10:20:60Z",
      "2024-05-01T10:20:30.Z",
      "2024-05-01T10:20:30+0200",
      "2024-05-01T10:20:30+24:00",
      "2024-05-01T10:20:30Zjunk",
      "2024-5-01T10:20:30Z",
      "+024-05-01T10:20:30Z",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(parseRfc3339(c).has_value());
  }
}

// The log's form: whole seconds and the local zone's offset at that instant.
TEST(Rfc3339, LogTimesInTheLocalZone) {
  // Saved so the loop can change the process zone and set it back; an unset TZ is unset again.
  const std::string oldTz = getenv("TZ") ? getenv("TZ") : "";
  const auto t = std::chrono::system_clock::time_point(1714558830s + 999ms);
  struct Case {
    const char* tz;  // POSIX rules, so no time zone database is needed
    const char* want;
    std::int32_t offset;
  };
  const Case cases[] = {
      {"UTC0", "2024-05-01T10:20:30Z", 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-05-01T12:20:30+02:00", 7200},  // summer time
      {"NST3:30", "2024-05-01T06:50:30-03:30", -12600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // tzset makes the C library reread TZ; without it the previous zone could stay in effect.
    tzset();
    // The log form drops the fraction without rounding, so .999 still prints :30, while
    // localZonedTime keeps 999000000 ns.
    EXPECT_EQ(formatRfc3339(t), c.want);
    EXPECT_EQ(localZonedTime(t), (ZonedTime{1714558830, 999'000'000, c.offset}));
  }
  if (oldTz.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", oldTz.c_str(), 1);
  }
  tzset();
}

TEST(CutForLog, KeepsAtMostMaxBytesAndWholeCharacters) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"short stays", "abc", 3, "abc"},
      {"long is cut", "abcdef", 4, "abcd"},
      {"cut inside a character moves before it", "ab" + euro + "c", 3, "ab"},
      {"cut inside a character moves before it (last byte)", "ab" + euro + "c", 4, "ab"},
      {"cut after a character keeps it", "ab" + euro + "c", 5, "ab" + euro},
      {"stray continuation bytes are cut where they stand", "a\x80\x80\x80\x80\x80", 4,
       "a\x80\x80\x80"},
      {"zero", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cut falls at max bytes, then backs up to the start of any character it splits; stray
    // continuation bytes have no start, so they are cut at max.
    EXPECT_EQ(cutForLog(c.in, c.max), c.want);
  }
  const std::string huge(std::size_t{4} << 20, 'x');
  EXPECT_EQ(cutForLog(huge).size(), kLogFieldMax);
  // Same data pointer: with the default bound the result views the input's own buffer instead of
  // copying 4 MiB.
  EXPECT_EQ(cutForLog(huge).data(), huge.data());
}

}  // namespace
}  // namespace halvern
