/*
 * Tests parseStat on the system stat text. Numbered cpuN lines become (number, CPUStat) pairs in
 * seconds, the plain "cpu" line is kept apart as total, and the ctxt, intr, btime and procs_ lines
 * give optional first numbers. Parsing is lenient about shape: missing figures count as zero, a
 * bare name is skipped, anything after the tenth figure is ignored, and long lines are read. Any
 * number that is read must parse, or the whole reading fails.
 */
#include "procfs/stat.h"

#include <gtest/gtest.h>

#include "fixture_text.h"
#include "procfs/lines.h"

namespace halvern::procfs {
namespace {

TEST(ParseStat, FixtureGivesEveryNumberedCPUInSecondsAndTheTotalApart) {
  std::string text = test::fixtureText("stat");
  auto r = parseStat(text);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->total.has_value());
  // CPUStat is indexed by the kUser-style field constants.
  EXPECT_DOUBLE_EQ((*r->total)[kUser], 11084.60);
  ASSERT_EQ(r->cpus.size(), 4u);
  // CPU numbers come out as 0..3 in order.
  for (std::size_t i = 0; i < r->cpus.size(); ++i) EXPECT_EQ(r->cpus[i].first, std::int64_t(i));
  const CPUStat& cpu0 = r->cpus[0].second;
  EXPECT_DOUBLE_EQ(cpu0[kUser], 1234.56);
  EXPECT_DOUBLE_EQ(cpu0[kNice], 6.50);
  EXPECT_DOUBLE_EQ(cpu0[kSystem], 912.34);
  EXPECT_DOUBLE_EQ(cpu0[kIdle], 48700.00);
  EXPECT_DOUBLE_EQ(cpu0[kIowait], 41.00);
  EXPECT_DOUBLE_EQ(cpu0[kSoftirq], 52.10);
  const CPUStat& cpu3 = r->cpus[3].second;
  EXPECT_DOUBLE_EQ(cpu3[kSteal], 0.03);
  EXPECT_DOUBLE_EQ(cpu3[kGuest], 0.12);
  EXPECT_DOUBLE_EQ(cpu3[kGuestNice], 0.07);
}

TEST(ParseStat, LenientWhereALineIsSkippedStrictWhereTheReadingFails) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::size_t cpus;       // numbered CPUs read
    std::int64_t firstCPU;  // number of the first one
    CPUStat first;          // its figures
  };
  const CPUStat zero{};
  // Interrupt counts of a large machine: one line far above the line bound of other files.
  const std::string longIntr = "intr" + std::string(kMaxLineBytes, ' ') + "1\n";
  // Ticks become seconds at 100 per second: 100 gives 1, 12.5 gives .125, and the truncated "20"
  // gives 0.2. A repeated number replaces the earlier entry in its place: for cpu5, cpu0, cpu5
  // 700, entry 0 stays CPU 5 with 7 seconds and the count stays 2. A CPU number must be plain
  // decimal within 64 bits.
  const Case cases[] = {
      {"four numbers, the rest count as zero",
       "cpu0 100 200 300 400\n",
       true,
       1,
       0,
       {1, 2, 3, 4, 0, 0, 0, 0, 0, 0}},
      {"name alone is skipped", "cpu0\ncpu1 100\n", true, 1, 1, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"after the tenth anything goes",
       "cpu2 1 2 3 4 5 6 7 8 9 10 11 word\n",
       true,
       1,
       2,
       {.01, .02, .03, .04, .05, .06, .07, .08, .09, .10}},
      {"fractional ticks", "cpu0 12.5 0 0 0\n", true, 1, 0, {.125, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"later line with the same number wins",
       "cpu0 100\ncpu1 100\ncpu0 700\n",
       true,
       2,
       0,
       {7, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a repeat after a smaller number still replaces",
       "cpu5 100\ncpu0 100\ncpu5 700\n",
       true,
       2,
       5,
       {7, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"other lines may hold words",
       "softirq x y\npage z\ncpu5 100\n",
       true,
       1,
       5,
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a line longer than 64 KiB",
       "cpu3 100\n" + longIntr,
       true,
       1,
       3,
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"truncated without a line end", "cpu0 100 20", true, 1, 0, {1, 0.2, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"total only", "cpu 1 2 3 4\n", true, 0, 0, zero},
      {"empty file", "", true, 0, 0, zero},
      {"second value is a word", "cpu0 100 abc 300\n", false, 0, 0, zero},
      {"tenth value is a word", "cpu0 1 2 3 4 5 6 7 8 9 x\n", false, 0, 0, zero},
      {"number is not decimal", "cpuX 1 2 3 4\n", false, 0, 0, zero},
      {"number with trailing junk", "cpu1a 1 2 3 4\n", false, 0, 0, zero},
      {"number beyond 64 bits", "cpu99999999999999999999 1\n", false, 0, 0, zero},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseStat(c.text);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().text());
    if (!c.ok) continue;
    ASSERT_EQ(r->cpus.size(), c.cpus);
    // Cases with no numbered CPU, such as a total line alone or empty text, only check the count.
    if (c.cpus == 0) continue;
    EXPECT_EQ(r->cpus[0].first, c.firstCPU);
    // Every one of the kCPUFieldCount fields is compared, so zero filling and the cutoff after the
    // tenth figure are both checked.
    for (std::size_t i = 0; i < kCPUFieldCount; ++i) {
      EXPECT_DOUBLE_EQ(r->cpus[0].second[i], c.first[i]) << "field " << i;
    }
  }
}

TEST(ParseStat, CounterLinesOfTheFixture) {
  auto r = parseStat(test::fixtureText("stat"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->contextSwitches, 305117464u);
  EXPECT_EQ(r->interrupts, 181498316u);  // the total, not the per-source counts after it
  EXPECT_EQ(r->bootTime, 1717412345u);
  EXPECT_EQ(r->forks, 413524u);
  EXPECT_EQ(r->procsRunning, 2u);
  EXPECT_EQ(r->procsBlocked, 0u);
}

TEST(ParseStat, CounterLinesAreStrictAboutTheirFirstNumberOnly) {
  using U = std::optional<std::uint64_t>;
  struct Case {
    const char* name;
    const char* text;
    U ctxt;
    U btime;
    const char* wantError;  // nullptr: success
  };
  // Only the first number after a counter name is parsed, and strictly: no sign, no fraction and
  // at most 64 bits, while words after it are ignored. A name alone, or one that only shares a
  // prefix, leaves the field absent, and a later line overrides an earlier one.
  const Case cases[] = {
      {"absent lines stay absent", "cpu0 1\n", std::nullopt, std::nullopt, nullptr},
      {"a name alone is skipped", "ctxt\nbtime\n", std::nullopt, std::nullopt, nullptr},
      {"words after the first number are not read", "intr 5 x y\nbtime 7 later\n", std::nullopt, 7,
       nullptr},
      {"later line wins", "ctxt 1\nctxt 2\n", 2, std::nullopt, nullptr},
      {"a name only shares a prefix", "ctxts x\nbtime2 y\n", std::nullopt, std::nullopt, nullptr},
      {"word", "ctxt many\n", std::nullopt, std::nullopt,
       R"(invalid ctxt line: parsing "many": invalid syntax)"},
      {"negative", "btime -1\n", std::nullopt, std::nullopt,
       R"(invalid btime line: parsing "-1": invalid syntax)"},
      {"above 64 bits", "procs_running 18446744073709551616\n", std::nullopt, std::nullopt,
       R"(invalid procs_running line: parsing "18446744073709551616": value out of range)"},
      {"fraction", "procs_blocked 1.5\n", std::nullopt, std::nullopt,
       R"(invalid procs_blocked line: parsing "1.5": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseStat(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->contextSwitches, c.ctxt);
    EXPECT_EQ(r->bootTime, c.btime);
  }
}

TEST(ParseStat, ErrorNamesTheLineAndTheField) {
  // The valid total line comes first, so the error must name the cpu0 line and its bad field.
  auto r = parseStat("cpu 1 2\ncpu0 100 abc 300\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            R"(invalid CPU line "cpu0 100 abc 300": parsing "abc": invalid syntax)");
}

}  // namespace
}  // namespace halvern::procfs
