/*
 * Checks parseMeminfo, which keeps each line as an entry of key (colon included), value and
 * whether the unit is kB. get looks a value up by key. Every line must be a key followed by an
 * unsigned 64-bit decimal, with an optional unit; any other line, an empty one included, fails the
 * whole reading.
 */
#include "procfs/meminfo.h"

#include <gtest/gtest.h>

#include "fixture_text.h"

namespace halvern::procfs {
namespace {

TEST(ParseMeminfo, FixtureKeepsEveryKeyWithItsValueAndUnit) {
  std::string text = test::fixtureText("meminfo");
  auto r = parseMeminfo(text);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The fixture has 34 lines, and order is kept from first to last.
  ASSERT_EQ(r->entries.size(), 34u);
  EXPECT_EQ(r->entries.front().key, "MemTotal:");
  EXPECT_EQ(r->entries.back().key, "DirectMap2M:");
  EXPECT_EQ(r->get("MemTotal:"), 16311684u);
  EXPECT_EQ(r->get("VmallocTotal:"), 34359738367u);
  EXPECT_EQ(r->get("Active(anon):"), 3671676u);
  EXPECT_EQ(r->get("HugePages_Total:"), 0u);
  // get needs the exact key text and gives nullopt for one that is absent.
  EXPECT_EQ(r->get("MemTotal"), std::nullopt);  // the colon is part of the key
  EXPECT_EQ(r->get("Zswap:"), std::nullopt);
  // Checks the unit flag on every entry, not only the few values read above.
  for (const MeminfoEntry& e : r->entries) {
    SCOPED_TRACE(e.key);
    // Only the huge page counts are plain numbers; the rest, Hugepagesize included, are in kB.
    EXPECT_EQ(e.kilobytes, !e.key.starts_with("HugePages_"));
  }
}

// The unit may be missing. A key with no value is "malformed", while a value that is not an
// unsigned decimal is "invalid", with the parse error appended. Every line is parsed, even one for
// a key nothing reads.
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
      {"key without value", "MemTotal: 8000 kB\nMemFree:\n",
       R"(malformed meminfo line: "MemFree:")"},
      {"empty line between", "MemTotal: 8000 kB\n\nMemFree: 10 kB\n",
       R"(malformed meminfo line: "")"},
      {"negative value", "MemTotal: -1 kB\n",
       R"(invalid meminfo line "MemTotal: -1 kB": parsing "-1": invalid syntax)"},
      {"above 64 bits", "MemTotal: 18446744073709551616 kB\n",
       R"(invalid meminfo line "MemTotal: 18446744073709551616 kB": parsing "18446744073709551616": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseMeminfo(c.text);
    if (c.wantError == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.wantError);
    }
  }
}

TEST(ParseMeminfo, UnitAndRepeatedKeys) {
  // "Odd: 5 MB" is accepted with its unit flag false, so an unknown unit is not an error.
  auto r = parseMeminfo("MemTotal: 2 kB\nMemTotal: 3 kB\nHugePages_Free: 4\nOdd: 5 MB\n");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->entries.size(), 4u);    // both lines of the repeated key stay listed
  EXPECT_EQ(r->get("MemTotal:"), 3u);  // the later one wins
  EXPECT_TRUE(r->entries[1].kilobytes);
  EXPECT_FALSE(r->entries[2].kilobytes);
  EXPECT_FALSE(r->entries[3].kilobytes);  // only "kB" is the kilobyte unit
}

}  // namespace
}  // namespace halvern::procfs
