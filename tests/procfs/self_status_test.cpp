/*
 * Tests parseSelfStatus, which looks only at the line keyed exactly "Threads:" and returns threads
 * as an optional that is empty when the line is absent. The value must follow a blank after the
 * colon and must be a decimal number. The fixture and the live /proc/self/status read through
 * ProcRoot are both checked.
 */
#include "procfs/self_status.h"

#include <gtest/gtest.h>

#include "fixture_text.h"

namespace halvern::procfs {
namespace {

TEST(ParseSelfStatus, FixtureAndLiveFileGiveTheThreads) {
  auto fixture = parseSelfStatus(test::fixtureText("self/status"));
  ASSERT_TRUE(fixture.ok()) << fixture.error().text();
  EXPECT_EQ(fixture->threads, 7u);

  std::string text;
  // The live file is read unbounded into text; the running test thread guarantees a count of at
  // least one.
  ASSERT_FALSE(ProcRoot("/proc").read("self/status", text));
  auto live = parseSelfStatus(text);
  ASSERT_TRUE(live.ok()) << live.error().text();
  ASSERT_TRUE(live->threads.has_value());
  EXPECT_GE(*live->threads, 1u);
}

TEST(ParseSelfStatus, Lines) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::uint64_t> want;
    const char* wantError;  // nullptr: success
  };
  // Lines with other keys are not parsed, so "Groups:" with nothing after it is fine. "Threadsx:"
  // only shares a prefix and leaves threads empty instead of failing.
  const Case cases[] = {
      {"other lines are not examined", "Name:\tx y\nGroups:\t\nThreads:\t3\nSigQ:\t0/1\n", 3,
       nullptr},
      {"no Threads line", "Name:\tx\n", std::nullopt, nullptr},
      {"a key that only starts the same", "Threadsx:\t3\n", std::nullopt, nullptr},
      {"no value", "Threads:\n", std::nullopt, R"(malformed status line: "Threads:")"},
      {"no blank after the colon", "Threads:3\n", std::nullopt,
       R"(malformed status line: "Threads:3")"},
      {"value is a word", "Threads:\tmany\n", std::nullopt,
       R"(invalid status line "Threads:\tmany": parsing "many": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parseSelfStatus(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->threads, c.want);
  }
}

}  // namespace
}  // namespace halvern::procfs
