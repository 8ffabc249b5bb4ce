/*
 * Tests parseSoftnet on per-CPU softnet lines of hexadecimal columns, at least nine per line.
 * processed, dropped and timeSqueezed are compared from the first three columns. On nine-column
 * lines the CPU number is the line's position, with blank lines not counted, while the fixture's
 * lines carry numbers that skip an offline CPU. Each value must fit 32 bits, so "100000000", which
 * is 2^32 in hex, is out of range.
 */
#include "procfs/softnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_text.h"

namespace halvern::procfs {
namespace {

// Plain value row with a defaulted ==, so that whole readings compare as vectors in order.
struct Row {
  std::uint32_t cpu, processed, dropped, squeezed;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows(const std::vector<SoftnetCpu>& cpus) {
  std::vector<Row> out;
  for (const SoftnetCpu& c : cpus) out.push_back({c.cpu, c.processed, c.dropped, c.timeSqueezed});
  return out;
}

TEST(ParseSoftnet, LinesAndTheirCpuNumbers) {
  // Six zero columns, which make nine together with the three leading ones.
  const std::string nine = " 00000000 00000000 00000000 00000000 00000000 00000000";
  struct Case {
    const char* name;
    std::string text;
    std::vector<Row> want;
    const char* wantError;  // nullptr: success
  };
  const Case cases[] = {
      // The fixture's kernel left CPU 2 out (offline): its third line is CPU 3.
      {"fixture",
       test::fixtureText("net/softnet_stat"),
       {{0, 0x0127a3c1, 0, 0x2f}, {1, 0x00b7d0ee, 3, 0x19}, {3, 0xfffffffe, 0x11, 0}},
       nullptr},
      {"old kernel: nine columns, numbered by position",
       "0000000a 00000001 00000002" + nine + "\n\n0000000b 00000000 00000000" + nine + "\n",
       {{0, 10, 1, 2}, {1, 11, 0, 0}},
       nullptr},
      {"too few columns",
       "00000001 00000002\n",
       {},
       "malformed softnet line, 2 columns (at least 9 expected)"},
      {"not hexadecimal",
       "0000000x 00000001 00000002" + nine + "\n",
       {},
       R"(parsing "0000000x": invalid syntax)"},
      {"above 32 bits",
       "100000000 00000001 00000002" + nine + "\n",
       {},
       R"(parsing "100000000": value out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cpus = parseSoftnet(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(cpus.ok());
      // Only a substring of the error is checked, so any context the parser adds around it does
      // not matter.
      EXPECT_NE(cpus.error().text().find(c.wantError), std::string::npos) << cpus.error().text();
      continue;
    }
    ASSERT_TRUE(cpus.ok()) << cpus.error().text();
    EXPECT_EQ(rows(*cpus), c.want);
  }
}

}  // namespace
}  // namespace halvern::procfs
