/*
 * Tests the parsers of the net/netstat, net/snmp and net/snmp6 texts, each of which turns its text
 * into a flat NetStatistics list of protocol, name and value entries. The fixture test reads each
 * file through fixtureText, checks the size of the reading and looks up one statistic by protocol
 * and name. The layout tests pass small texts through expectLayouts, which either compares the
 * whole flattened list in order or compares the exact error text. netstat and snmp share one
 * layout: a names line followed by a values line of the same protocol. snmp6 has one statistic per
 * line.
 */
#include "procfs/netstat.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fixture_text.h"
#include "procfs/snmp.h"

namespace halvern::procfs {
namespace {

using Flat = std::vector<std::pair<std::string, double>>;

// ("Protocol_Name", value), the way a reader names a statistic.
Flat flat(const NetStatistics& stats) {
  Flat out;
  for (const NetStatistic& s : stats) {
    // Joining protocol and name with "_" turns ("A", "x") into "A_x", so that comparing two Flat
    // vectors checks order, names and values together.
    out.emplace_back(std::string(s.protocol) + "_" + std::string(s.name), s.value);
  }
  return out;
}

// Linear search that returns a pointer into stats, or nullptr when nothing matches; the pointer
// stays valid only while stats lives.
const NetStatistic* find(const NetStatistics& stats, std::string_view protocol,
                         std::string_view name) {
  for (const NetStatistic& s : stats) {
    if (s.protocol == protocol && s.name == name) return &s;
  }
  return nullptr;
}

// One text and what a parser makes of it: the statistics in order, or the error.
struct LayoutCase {
  const char* name;
  const char* text;
  Flat want;
  const char* wantError;  // nullptr: success
};

// All three parsers share this signature, so one table-driven helper serves both the paired-line
// layout and the snmp6 layout.
void expectLayouts(Result<NetStatistics> (*parse)(std::string_view),
                   std::span<const LayoutCase> cases) {
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = parse(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(stats.ok());
      EXPECT_EQ(stats.error().text(), c.wantError);
      continue;
    }
    // An ASSERT failure returns from expectLayouts, so the cases after a failing success case are
    // not run.
    ASSERT_TRUE(stats.ok()) << stats.error().text();
    EXPECT_EQ(flat(*stats), c.want);
  }
}

TEST(ParseNetstat, FixturesOfTheThreeFiles) {
  struct Case {
    const char* file;
    Result<NetStatistics> (*parse)(std::string_view);
    std::size_t count;
    const char* protocol;
    const char* name;
    double value;
  };
  // Counts are written as sums of parts; values are compared as exact doubles, including the
  // signed -1 from snmp.
  const Case cases[] = {
      {"net/netstat", parseNetstat, 62 + 18 + 6, "IpExt", "InOctets", 68419522711.0},
      {"net/netstat", parseNetstat, 62 + 18 + 6, "TcpExt", "ListenDrops", 9},
      {"net/snmp", parseSnmp, 19 + 27 + 6 + 15 + 9 + 9, "Tcp", "MaxConn", -1},
      {"net/snmp", parseSnmp, 19 + 27 + 6 + 15 + 9 + 9, "Udp", "RcvbufErrors", 14},
      {"net/snmp6", parseSnmp6, 70, "Icmp6", "InType134", 84},
      {"net/snmp6", parseSnmp6, 70, "UdpLite6", "InErrors", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.name);
    const std::string text = test::fixtureText(c.file);
    auto stats = c.parse(text);
    ASSERT_TRUE(stats.ok()) << stats.error().text();
    EXPECT_EQ(stats->size(), c.count);
    const NetStatistic* s = find(*stats, c.protocol, c.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->value, c.value);
  }
}

TEST(ParseNetstat, Layouts) {
  // Values are read as integers and stored as doubles: 18446744073709551615 is accepted and one
  // more is out of range, -1 is accepted, and a fraction such as 1.5 is rejected. A protocol may
  // appear only once, and a values line must name the same protocol as the names line before it.
  const LayoutCase cases[] = {
      {"pairs in order, blank lines skipped",
       "A: x y\nA: 1 2\n\nB: z\nB: 18446744073709551615\n",
       {{"A_x", 1}, {"A_y", 2}, {"B_z", 18446744073709551615.0}},
       nullptr},
      {"signed value", "Tcp: MaxConn\nTcp: -1\n", {{"Tcp_MaxConn", -1}}, nullptr},
      {"no final line end", "A: x\nA: 7", {{"A_x", 7}}, nullptr},
      {"empty text", "", {}, nullptr},
      {"names without values", "A: x y\n", {}, R"(names of "A:" without values)"},
      {"values of another protocol",
       "A: x\nB: 1\n",
       {},
       R"(values line "B:" follows the names of "A:")"},
      {"fewer values than names",
       "A: x y\nA: 1\n",
       {},
       R"(field count mismatch for "A:": 2 names, 1 values)"},
      {"no protocol", "x y\n1 2\n", {}, R"(malformed line, no protocol: "x y")"},
      {"a bare colon", ": x\n: 1\n", {}, R"(malformed line, no protocol: ": x")"},
      {"protocol twice", "A: x\nA: 1\nA: y\nA: 2\n", {}, R"(protocol "A" given twice)"},
      {"value not a number",
       "A: x\nA: 1.5\n",
       {},
       R"(invalid value of A x: parsing "1.5": invalid syntax)"},
      {"value too large",
       "A: x\nA: 18446744073709551616\n",
       {},
       R"(invalid value of A x: parsing "18446744073709551616": value out of range)"},
  };
  expectLayouts(parseNetstat, cases);
}

TEST(ParseSnmp6, Lines) {
  // In snmp6 the protocol ends at the first '6', so "Icmp6OutType135" splits into "Icmp6" and
  // "OutType135"; a tab also separates fields. A line whose name holds no '6' is skipped, while a
  // line with no value, with an extra field, or with nothing after the '6' fails the reading.
  const LayoutCase cases[] = {
      {"protocol ends at the first 6",
       "Ip6InReceives 5\nIcmp6OutType135\t4\nUdpLite6NoPorts 1\n",
       {{"Ip6_InReceives", 5}, {"Icmp6_OutType135", 4}, {"UdpLite6_NoPorts", 1}},
       nullptr},
      {"names without a 6 are skipped",
       "IpInReceives 5\n\nUdp6InErrors 2\n",
       {{"Udp6_InErrors", 2}},
       nullptr},
      {"name without value", "Ip6InReceives\n", {}, R"(malformed snmp6 line: "Ip6InReceives")"},
      {"extra field", "Ip6InReceives 1 2\n", {}, R"(malformed snmp6 line: "Ip6InReceives 1 2")"},
      {"nothing after the 6", "Ip6 3\n", {}, R"(malformed snmp6 line, no statistic: "Ip6 3")"},
      {"value not a number",
       "Ip6InReceives 0x10\n",
       {},
       R"(invalid snmp6 line "Ip6InReceives 0x10": parsing "0x10": invalid syntax)"},
  };
  expectLayouts(parseSnmp6, cases);
}

}  // namespace
}  // namespace halvern::procfs
