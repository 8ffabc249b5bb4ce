/*
 * Tests parseProcessStat on a process stat line. The command name in parentheses may itself hold
 * blanks and parentheses, so fields are counted from the last ')'. At least 24 fields are needed;
 * the tick counts and the virtual size are unsigned, and residentPages is signed.
 */
#include "procfs/process_stat.h"

#include <gtest/gtest.h>

#include "fixture_text.h"

namespace halvern::procfs {
namespace {

TEST(ParseProcessStat, FixtureCountsFieldsFromTheLastParenthesis) {
  // The command name "halvern (agent)" holds a blank and parentheses.
  auto r = parseProcessStat(test::fixtureText("self/stat"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->userTicks, 250u);
  EXPECT_EQ(r->systemTicks, 50u);
  EXPECT_EQ(r->startTicks, 12000u);
  EXPECT_EQ(r->virtualBytes, 104857600u);
  EXPECT_EQ(r->residentPages, 2560);
}

TEST(ParseProcessStat, MalformedLines) {
  // With the fifteen fields before it, this tail makes 24 fields: user and system times are the 1
  // and 2 before it, startTicks reads 9 and residentPages reads -3. Cutting the final field leaves
  // 23, which fails.
  const std::string tail = " 0 0 20 0 1 0 9 4096 -3\n";  // cutime .. rss
  struct Case {
    const char* name;
    std::string text;
    const char* wantError;  // nullptr: success
  };
  const Case cases[] = {
      {"a negative resident size of an old kernel", "1 (a) S 1 1 1 0 -1 0 0 0 0 0 1 2" + tail,
       nullptr},
      {"no parentheses", "1 a S 1 1 1 0 -1 0 0 0 0 0 1 2" + tail,
       "invalid process stat: no command name in parentheses"},
      {"closing before opening", "1 )a( S", "invalid process stat: no command name in parentheses"},
      {"cut short", "1 (a) S 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 9 4096\n",
       "invalid process stat: 23 fields, want at least 24"},
      {"empty", "", "invalid process stat: no command name in parentheses"},
      {"user time a word", "1 (a) S 1 1 1 0 -1 0 0 0 0 0 x 2" + tail,
       R"(invalid process stat: parsing "x": invalid syntax)"},
      {"negative system time", "1 (a) S 1 1 1 0 -1 0 0 0 0 0 1 -2" + tail,
       R"(invalid process stat: parsing "-2": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseProcessStat(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Every success case ends in the shared tail, so -3 and 9 come from it; a negative resident
    // size is accepted.
    EXPECT_EQ(r->residentPages, -3);
    EXPECT_EQ(r->startTicks, 9u);
  }
}

}  // namespace
}  // namespace halvern::procfs
