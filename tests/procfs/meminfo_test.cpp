#include "procfs/meminfo.h"

#include <gtest/gtest.h>

#include "fixture_text.h"

namespace halvern::procfs {
namespace {

TEST(ParseMeminfo, FixtureKeepsEveryKeyWithItsValueInKilobytes) {
  std::string text = test::fixtureText("proc/meminfo");
  MeminfoReading r;
  ASSERT_FALSE(parseMeminfo(text, r));
  EXPECT_EQ(r.entries.size(), 34u);
  EXPECT_EQ(r.get("MemTotal:"), 16311684u);
  EXPECT_EQ(r.get("VmallocTotal:"), 34359738367u);
  EXPECT_EQ(r.get("HugePages_Total:"), 0u);  // no unit on this line
  EXPECT_EQ(r.get("MemTotal"), std::nullopt);  // the colon is part of the key
  EXPECT_EQ(r.get("Zswap:"), std::nullopt);
}

TEST(ParseMeminfo, AnyMalformedLineFailsTheWholeReading) {
  struct Case {
    const char* name;
    const char* text;
    const char* wantError;  // nullptr: success
  };
  const Case cases[] = {
      {"unit is optional", "MemTotal: 8000\nSlab: 12 kB\n", nullptr},
      {"value is a word on an unused key", "MemTotal: 8000 kB\nFoo: many kB\n",
       R"(invalid meminfo line "Foo: many kB": parsing "many": invalid syntax)"},
      {"key without value", "MemTotal: 8000 kB\nMemFree:\n", R"(malformed meminfo line: "MemFree:")"},
      {"empty line between", "MemTotal: 8000 kB\n\nMemFree: 10 kB\n", R"(malformed meminfo line: "")"},
      {"negative value", "MemTotal: -1 kB\n",
       R"(invalid meminfo line "MemTotal: -1 kB": parsing "-1": invalid syntax)"},
      {"above 64 bits", "MemTotal: 18446744073709551616 kB\n",
       R"(invalid meminfo line "MemTotal: 18446744073709551616 kB": parsing "18446744073709551616": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeminfoReading r;
    Error err = parseMeminfo(c.text, r);
    if (c.wantError == nullptr) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.wantError);
    }
  }
}

TEST(ParseMeminfo, LaterLineWinsAndReuseForgetsTheOldReading) {
  MeminfoReading r;
  ASSERT_FALSE(parseMeminfo("MemTotal: 1 kB\nMemFree: 5 kB\n", r));
  ASSERT_FALSE(parseMeminfo("MemTotal: 2 kB\nMemTotal: 3 kB\n", r));
  EXPECT_EQ(r.get("MemTotal:"), 3u);
  EXPECT_EQ(r.get("MemFree:"), std::nullopt);
}

}  // namespace
}  // namespace halvern::procfs
