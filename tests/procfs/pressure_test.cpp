/*
 * Tests parsePressure, which reads a pressure-stall text and keeps only the total= field of its
 * "some" line and, when present, its "full" line. The "some" total is required, while the "full"
 * total is an optional that stays nullopt without its line. Fields are key=value pairs in any
 * order, unknown keys and unknown line kinds are skipped, and the avg fields must still parse as
 * numbers. A repeated line or field, or a line longer than kMaxLineBytes, fails the whole reading.
 */
#include "procfs/pressure.h"

#include <gtest/gtest.h>

#include "fixture_text.h"
#include "procfs/lines.h"

namespace halvern::procfs {
namespace {

TEST(ParsePressure, FixtureFilesGiveTheTotalsInMicroseconds) {
  struct Case {
    const char* file;
    std::uint64_t some;
    std::uint64_t full;
  };
  // The memory fixture holds the largest 64-bit total and 9007199254740993, one above 2^53, which
  // a double cannot hold exactly, so the totals must be kept as integers.
  const Case cases[] = {
      {"pressure/cpu", 460004963, 0},
      {"pressure/io", 7655275, 5116415},
      {"pressure/memory", 18446744073709551615u, 9007199254740993u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto p = parsePressure(test::fixtureText(c.file));
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->someTotalUs, c.some);
    EXPECT_EQ(p->fullTotalUs, c.full);
  }
}

TEST(ParsePressure, Lines) {
  // Every success case checks someTotalUs == 10, so this shared line with total=10 stands in as
  // the "some" part.
  const std::string some = "some avg10=0.00 avg60=0.00 avg300=0.00 total=10\n";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> wantFull;
    const char* wantError;  // nullptr: success with some = 10
  };
  // The "none total=x" line shows that a line of unknown kind is skipped before its fields are
  // examined. The error for a repeated "some" line ends with "repeated" alone, while a repeated
  // field names "total".
  const Case cases[] = {
      {"cpu of an older kernel: no full line", some, std::nullopt, nullptr},
      {"full before some", "full avg10=1 avg60=2 avg300=3 total=20\n" + some, 20, nullptr},
      {"fields in any order, unknown keys and kinds skipped",
       "some total=10 avg300=0 future=x avg10=0 avg60=0\nnone total=x\n\n", std::nullopt, nullptr},
      {"no final line end", "some avg10=0.00 avg60=0.00 avg300=0.00 total=10", std::nullopt,
       nullptr},
      {"empty text", "", std::nullopt, R"(no "some" line in pressure file)"},
      {"full only", "full avg10=0 avg60=0 avg300=0 total=5\n", std::nullopt,
       R"(no "some" line in pressure file)"},
      {"no total", "some avg10=0.00 avg60=0.00 avg300=0.00\n", std::nullopt,
       R"(invalid pressure line "some avg10=0.00 avg60=0.00 avg300=0.00": no total)"},
      {"total is a word", "some avg10=0 avg60=0 avg300=0 total=many\n", std::nullopt,
       R"(invalid pressure line "some avg10=0 avg60=0 avg300=0 total=many": parsing "many": invalid syntax)"},
      {"negative total", "some total=-1\n", std::nullopt,
       R"(invalid pressure line "some total=-1": parsing "-1": invalid syntax)"},
      {"total above 64 bits", "some total=18446744073709551616\n", std::nullopt,
       R"(invalid pressure line "some total=18446744073709551616": parsing "18446744073709551616": value out of range)"},
      {"empty total", "some total=\n", std::nullopt,
       R"(invalid pressure line "some total=": parsing "": invalid syntax)"},
      {"average is a word", "some avg10=x avg60=0 avg300=0 total=1\n", std::nullopt,
       R"(invalid pressure line "some avg10=x avg60=0 avg300=0 total=1": parsing "x": invalid syntax)"},
      {"field without equals", "some avg10 total=1\n", std::nullopt,
       R"(invalid pressure line "some avg10 total=1": field "avg10" is not key=value)"},
      {"field without key", "some =1 total=1\n", std::nullopt,
       R"(invalid pressure line "some =1 total=1": field "=1" is not key=value)"},
      {"total twice", "some total=1 total=2\n", std::nullopt,
       R"(invalid pressure line "some total=1 total=2": repeated total)"},
      {"some twice", some + some, std::nullopt,
       R"(invalid pressure line "some avg10=0.00 avg60=0.00 avg300=0.00 total=10": repeated)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parsePressure(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->someTotalUs, 10u);
    // Compares two optionals, so nullopt expects that no "full" line was read.
    EXPECT_EQ(p->fullTotalUs, c.wantFull);
  }
}

TEST(ParsePressure, LineLongerThan64KiBFailsTheReading) {
  std::string line = "some total=1 ";
  // Padding with spaces makes the text before the newline one byte longer than kMaxLineBytes,
  // which fails the reading even though the line starts with a valid total.
  line.resize(kMaxLineBytes + 1, ' ');
  auto p = parsePressure(line + "\n");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "line too long (more than 65535 bytes)");
}

}  // namespace
}  // namespace halvern::procfs
