#include "procfs/stat.h"

#include <gtest/gtest.h>

#include "fixture_text.h"

namespace halvern::procfs {
namespace {

TEST(ParseStat, FixtureGivesEveryNumberedCPUInSecondsAndTheTotalApart) {
  std::string text = test::fixtureText("proc/stat");
  StatReading r;
  ASSERT_FALSE(parseStat(text, r));
  ASSERT_TRUE(r.total.has_value());
  EXPECT_DOUBLE_EQ((*r.total)[kUser], 11084.60);
  ASSERT_EQ(r.cpus.size(), 4u);
  for (std::size_t i = 0; i < r.cpus.size(); ++i) EXPECT_EQ(r.cpus[i].first, std::int64_t(i));
  const CPUStat& cpu0 = r.cpus[0].second;
  EXPECT_DOUBLE_EQ(cpu0[kUser], 1234.56);
  EXPECT_DOUBLE_EQ(cpu0[kNice], 6.50);
  EXPECT_DOUBLE_EQ(cpu0[kSystem], 912.34);
  EXPECT_DOUBLE_EQ(cpu0[kIdle], 48700.00);
  EXPECT_DOUBLE_EQ(cpu0[kIowait], 41.00);
  EXPECT_DOUBLE_EQ(cpu0[kSoftirq], 52.10);
  const CPUStat& cpu3 = r.cpus[3].second;
  EXPECT_DOUBLE_EQ(cpu3[kSteal], 0.03);
  EXPECT_DOUBLE_EQ(cpu3[kGuest], 0.12);
  EXPECT_DOUBLE_EQ(cpu3[kGuestNice], 0.07);
}

TEST(ParseStat, LenientWhereALineIsSkippedStrictWhereTheReadingFails) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::size_t cpus;       // numbered CPUs read
    std::int64_t firstCPU;  // number of the first one
    CPUStat first;          // its figures
  };
  const CPUStat zero{};
  const Case cases[] = {
      {"four numbers, the rest count as zero", "cpu0 100 200 300 400\n", true, 1, 0,
       {1, 2, 3, 4, 0, 0, 0, 0, 0, 0}},
      {"name alone is skipped", "cpu0\ncpu1 100\n", true, 1, 1, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"after the tenth anything goes", "cpu2 1 2 3 4 5 6 7 8 9 10 11 word\n", true, 1, 2,
       {.01, .02, .03, .04, .05, .06, .07, .08, .09, .10}},
      {"fractional ticks", "cpu0 12.5 0 0 0\n", true, 1, 0, {.125, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"later line with the same number wins", "cpu0 100\ncpu1 100\ncpu0 700\n", true, 2, 0,
       {7, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a repeat after a smaller number still replaces", "cpu5 100\ncpu0 100\ncpu5 700\n", true,
       2, 5, {7, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"other lines may hold words", "intr x y\nbtime z\ncpu5 100\n", true, 1, 5,
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"truncated without a line end", "cpu0 100 20", true, 1, 0,
       {1, 0.2, 0, 0, 0, 0, 0, 0, 0, 0}},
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
    StatReading r;
    r.cpus.emplace_back(42, CPUStat{});  // stale content must not survive
    Error err = parseStat(c.text, r);
    ASSERT_EQ(!err, c.ok) << err.text();
    if (!c.ok) continue;
    ASSERT_EQ(r.cpus.size(), c.cpus);
    if (c.cpus == 0) continue;
    EXPECT_EQ(r.cpus[0].first, c.firstCPU);
    for (std::size_t i = 0; i < kCPUFieldCount; ++i) {
      EXPECT_DOUBLE_EQ(r.cpus[0].second[i], c.first[i]) << "field " << i;
    }
  }
}

TEST(ParseStat, ErrorNamesTheLineAndTheField) {
  StatReading r;
  Error err = parseStat("cpu 1 2\ncpu0 100 abc 300\n", r);
  EXPECT_EQ(err.text(), R"(invalid CPU line "cpu0 100 abc 300": parsing "abc": invalid syntax)");
}

TEST(ParseStat, RepeatedReadsOfTheLiveFileReuseOneBoundedBuffer) {
  // /proc files report a size of 0, so the reader grows its buffer as it goes; a collector
  // reads into the same string every interval, which must not grow from one read to the next.
  std::string text;
  StatReading r;
  std::size_t capacity = 0;
  for (int i = 0; i < 12; ++i) {
    ASSERT_FALSE(readFileInto("/proc/stat", text, 1 << 20));
    ASSERT_FALSE(parseStat(text, r));
    EXPECT_FALSE(r.cpus.empty());
    if (i == 1) capacity = text.capacity();
    if (i > 1) {
      ASSERT_EQ(text.capacity(), capacity) << "read " << i;
    }
  }
}

}  // namespace
}  // namespace halvern::procfs
