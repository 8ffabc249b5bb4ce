/*
 * Tests parseVmstat, which returns five counters (pgfault, pgmajfault, pswpin, pswpout, oom_kill)
 * as optional values, plus a `selected` list of name/value pairs in file order. Only lines whose
 * name exactly matches a name of interest are parsed, so malformed lines with other names never
 * cause an error.
 */
#include "procfs/vmstat.h"

#include <gtest/gtest.h>

#include "fixture_text.h"

namespace halvern::procfs {
namespace {

TEST(ParseVmstat, FixtureGivesTheFiveCounters) {
  auto v = parseVmstat(test::fixtureText("vmstat"));
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->pgfault, 1843316711u);
  EXPECT_EQ(v->pgmajfault, 90137u);
  EXPECT_EQ(v->pswpin, 4179u);
  EXPECT_EQ(v->pswpout, 12802u);
  EXPECT_EQ(v->oomKill, 3u);
}

// Absent means std::nullopt, never 0. Matching is on the whole name, so pgfault_extra and
// oom_killed do not count. The last line for a name wins, and text after its value is ignored. A
// counter line with no value, a word, a negative number or a value above UINT64_MAX fails the
// whole parse, and the error quotes the line.
TEST(ParseVmstat, Lines) {
  using U = std::optional<std::uint64_t>;
  struct Case {
    const char* name;
    const char* text;
    U pgfault;
    U oomKill;
    const char* wantError;  // nullptr: success
  };
  const Case cases[] = {
      {"absent counters stay absent, not zero", "pgfault 0\nnr_free_pages 1\n", 0, std::nullopt,
       nullptr},
      {"other lines are not examined", "nr_odd -5\nnr_word x\nlonely\n\noom_kill 2\n", std::nullopt,
       2, nullptr},
      {"a name only shares a prefix", "pgfault_extra 7\noom_killed 1\n", std::nullopt, std::nullopt,
       nullptr},
      {"later line wins", "pgfault 1\npgfault 2 extra\n", 2, std::nullopt, nullptr},
      {"empty text", "", std::nullopt, std::nullopt, nullptr},
      {"counter without value", "pgfault\n", std::nullopt, std::nullopt,
       R"(malformed vmstat line: "pgfault")"},
      {"counter is a word", "oom_kill many\n", std::nullopt, std::nullopt,
       R"(invalid vmstat line "oom_kill many": parsing "many": invalid syntax)"},
      {"negative counter", "pswpin -1\n", std::nullopt, std::nullopt,
       R"(invalid vmstat line "pswpin -1": parsing "-1": invalid syntax)"},
      {"counter above 64 bits", "pgmajfault 18446744073709551616\n", std::nullopt, std::nullopt,
       R"(invalid vmstat line "pgmajfault 18446744073709551616": parsing "18446744073709551616": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parseVmstat(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(v->pgfault, c.pgfault);
    EXPECT_EQ(v->oomKill, c.oomKill);
  }
}

// `selected` also picks up the page fault names of newer kernels (pgfault_anon, pgdemote_fault),
// but not thp_fault_alloc. A line used only by `selected` that has no valid number is dropped
// silently instead of failing the parse. A repeated name keeps its first position and takes the
// later value.
TEST(ParseVmstat, TheNodeExportersDefaultSetInFileOrder) {
  // The string must outlive v, since v->selected refers into it.
  const std::string text = test::fixtureText("vmstat");  // the names are views into it
  auto v = parseVmstat(text);
  ASSERT_TRUE(v.ok()) << v.error().text();
  using Pairs = std::vector<std::pair<std::string_view, std::uint64_t>>;
  EXPECT_EQ(v->selected, (Pairs{{"pgpgin", 12083574},
                                {"pgpgout", 13768866},
                                {"pswpin", 4179},
                                {"pswpout", 12802},
                                {"pgfault", 1843316711},
                                {"pgmajfault", 90137},
                                {"oom_kill", 3}}));
  struct Case {
    const char* name;
    const char* text;
    Pairs want;
  };
  const Case cases[] = {
      {"page fault names of newer kernels",
       "pgfault_anon 1\npgdemote_fault 2\nthp_fault_alloc 3\n",
       {{"pgfault_anon", 1}, {"pgdemote_fault", 2}}},
      {"a selected line without a number is left out",
       "pgpgin\npgpgout x\npswpin 4\n",
       {{"pswpin", 4}}},
      {"a repeated name keeps its place and takes the later value",
       "pswpin 1\npswpout 2\npswpin 3\n",
       {{"pswpin", 3}, {"pswpout", 2}}},
      {"other names", "pg 1\nnr_fault 2\noom 3\npgsteal 4\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseVmstat(c.text);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->selected, c.want);
  }
}

}  // namespace
}  // namespace halvern::procfs
