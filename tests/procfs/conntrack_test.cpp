/*
 * Checks two parsers. parseConntrackStat reads a header of column names, then hexadecimal lines
 * whose columns are summed into one result. parseSysctlNumber reads a single unsigned decimal
 * value. Conntrack columns are found by their header name. A field whose column the header lacks
 * stays std::nullopt rather than failing, and a header with no data lines gives zero for each
 * named column. Errors here are compared in full, not by fragment.
 */
#include "procfs/conntrack.h"

#include <gtest/gtest.h>

#include <string>

#include "fixture_text.h"
#include "procfs/sysctl_number.h"

namespace halvern::procfs {
namespace {

using U = std::optional<std::uint64_t>;

// Each expected counter is the sum of its column over the fixture's data lines. The hex values are
// written out so the sum is visible: invalid is 0x1c + 0x5 = 33.
TEST(ParseConntrackStat, FixtureSumsTheCpus) {
  auto s = parseConntrackStat(test::fixtureText("net/stat/nf_conntrack"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->found, 0u);
  EXPECT_EQ(s->invalid, 0x1cu + 0x5u);
  EXPECT_EQ(s->ignore, 0x13a5fu + 0x9d1eu);
  EXPECT_EQ(s->insert, 0u);
  EXPECT_EQ(s->insertFailed, 1u);
  EXPECT_EQ(s->drop, 2u);
  EXPECT_EQ(s->earlyDrop, 0u);
  EXPECT_EQ(s->searchRestart, 0x11u + 0x4u);
}

TEST(ParseConntrackStat, ColumnsAreFoundByName) {
  struct Case {
    const char* name;
    const char* text;
    U found;
    U searchRestart;
    const char* wantError;  // nullptr: success
  };
  // The older header has no search_restart, so searchRestart stays nullopt while found reads 3
  // from the third column. A data line with fewer columns than the header fails. The 0x prefix is
  // not accepted. "zz" passes because the entries column is never parsed.
  const Case cases[] = {
      {"an older kernel's columns", "entries searched found new\n00000001 00000002 00000003 4\n", 3,
       std::nullopt, nullptr},
      {"header only: zero", "entries found search_restart\n", 0, 0, nullptr},
      {"empty text", "", std::nullopt, std::nullopt, "no header line"},
      {"a short line", "entries found\n00000001\n", std::nullopt, std::nullopt,
       R"(malformed conntrack line, 1 columns under a header of 2: "00000001")"},
      {"not hexadecimal", "entries found\n1 0x2\n", std::nullopt, std::nullopt,
       R"(invalid conntrack line "1 0x2": parsing "0x2": invalid syntax)"},
      {"columns read only by name", "entries found\nzz 2\n", 2, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parseConntrackStat(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(s.ok());
      // EXPECT_EQ, unlike find, pins the whole message, quoting included.
      EXPECT_EQ(s.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->found, c.found);
    EXPECT_EQ(s->searchRestart, c.searchRestart);
  }
}

// Surrounding whitespace, a carriage return and extra newlines included, is trimmed. What is left
// must be one unsigned decimal that fits 64 bits. A blank-only text counts as empty. An inner
// blank or a sign is invalid syntax, and 18446744073709551616 (2^64) is out of range.
TEST(ParseSysctlNumber, Texts) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t want;
    const char* wantError;  // nullptr: success
  };
  const Case cases[] = {
      {"fixture count", test::fixtureText("sys/net/netfilter/nf_conntrack_count"), 262, nullptr},
      {"fixture pool size", test::fixtureText("sys/kernel/random/poolsize"), 256, nullptr},
      {"no line end", "7", 7, nullptr},
      {"white space around", " \t42\r\n\n", 42, nullptr},
      {"empty", "", 0, "empty file, a number expected"},
      {"blank", " \n", 0, "empty file, a number expected"},
      {"two numbers", "1 2\n", 0, R"(parsing "1 2": invalid syntax)"},
      {"negative", "-1\n", 0, R"(parsing "-1": invalid syntax)"},
      {"above 64 bits", "18446744073709551616\n", 0,
       R"(parsing "18446744073709551616": value out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parseSysctlNumber(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(*v, c.want);
  }
}

}  // namespace
}  // namespace halvern::procfs
