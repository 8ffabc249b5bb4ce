/*
 * Checks the parsers for /proc/uptime and /proc/loadavg with one table each. Values are compared
 * with EXPECT_DOUBLE_EQ, and errors by their full text, including the number parser's message that
 * the wrapper embeds.
 */
#include "procfs/uptime_loadavg.h"

#include <gtest/gtest.h>

#include "fixture_text.h"

namespace halvern::procfs {
namespace {

// Only the first field is parsed: leading spaces are skipped and the idle time after it is
// ignored. Blank text is "unexpected content". A first field that is not a plain number, such as
// "12.5s", wraps the number parser's error.
TEST(ParseUptime, Cases) {
  struct Case {
    const char* text;
    double want;
    const char* wantError;  // nullptr: success
  };
  const Case cases[] = {
      {"100.25 380.10\n", 100.25, nullptr},
      {"  7\n", 7, nullptr},
      {"", 0, "unexpected content in /proc/uptime"},
      {" \n", 0, "unexpected content in /proc/uptime"},
      {"abc 1.0\n", 0, R"(could not parse uptime: parsing "abc": invalid syntax)"},
      {"12.5s 1.0\n", 0, R"(could not parse uptime: parsing "12.5s": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<double> r = parseUptime(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.wantError);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_DOUBLE_EQ(*r, c.want);
    }
  }
}

// At least three fields are needed; two or none give "unexpected content". Fields after the third
// (the 1/2 and 3 in the rows) are not parsed. A bad load field is named twice: once in quotes by
// the wrapper and once inside the parser's error.
TEST(ParseLoad, Cases) {
  struct Case {
    std::string text;
    std::array<double, 3> want;
    const char* wantError;  // nullptr: success
  };
  const Case cases[] = {
      {test::fixtureText("loadavg"), {0.52, 0.58, 0.59}, nullptr},
      {"1 2 3", {1, 2, 3}, nullptr},
      {"0.52 0.58\n", {}, "unexpected content in /proc/loadavg"},
      {"", {}, "unexpected content in /proc/loadavg"},
      {"0.52 x 0.59 1/2 3\n", {}, R"(could not parse load 'x': parsing "x": invalid syntax)"},
      {"0.52 0.58 - 1/2 3\n", {}, R"(could not parse load '-': parsing "-": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseLoad(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.wantError);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ((*r)[i], c.want[i]);
    }
  }
}

}  // namespace
}  // namespace halvern::procfs
