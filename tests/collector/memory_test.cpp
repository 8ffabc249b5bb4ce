/*
 * Checks the memory collector in its default naming against meminfo files. The fixture yields a
 * fixed, ordered batch of kilobyte gauges, and temporary files show which keys each series needs
 * and how the derived values are computed. One unparsable value makes the collector log errors and
 * send nothing.
 */
#include <gtest/gtest.h>

#include "collector/memory_collector.h"
#include "series_matchers.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using test::TestLog;

// The fixture's values go out as read, in kilobytes. Used is total minus available, and swap used
// is swap total minus swap free; both derived gauges sit in the table next to their inputs.
TEST(MemoryCollector, FixtureGivesElevenGaugesInTableOrderInKilobytes) {
  TestLog log;
  auto mem = NewMemoryMetricSource(test::testEnv(log));
  ASSERT_NE(mem, nullptr);
  MetricBatch batch = mem->collectMemoryMetrics();
  const std::vector<std::pair<std::string, double>> want{
      {"halvern_memory_total_kilobytes", 16311684},
      {"halvern_memory_free_kilobytes", 1294804},
      {"halvern_memory_available_kilobytes", 10519156},
      {"halvern_memory_used_kilobytes", 16311684 - 10519156},
      {"halvern_memory_buffers_kilobytes", 789648},
      {"halvern_memory_cached_kilobytes", 8449876},
      {"halvern_memory_swap_total_kilobytes", 2097148},
      {"halvern_memory_swap_free_kilobytes", 2045948},
      {"halvern_memory_swap_cached_kilobytes", 1024},
      {"halvern_memory_swap_used_kilobytes", 2097148 - 2045948},
      {"halvern_memory_slab_kilobytes", 982016},
  };
  ASSERT_EQ(batch.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    // Each gauge carries no labels of its own, and its sample pairs the value with the fixed test
    // clock's time.
    test::expectShape(batch[i], {});
    EXPECT_EQ(batch[i].labels[0].value, want[i].first);
    EXPECT_EQ(batch[i].samples[0], (Sample{want[i].second, test::kFixedMillis}));
  }
}

TEST(MemoryCollector, MissingKeysLeaveTheirSeriesOut) {
  struct Case {
    const char* name;
    std::string meminfo;
    std::vector<std::pair<std::string, double>> want;  // whole batch, in order
  };
  // Each case writes its own meminfo and lists the whole batch, so any series not in want must not
  // be sent. In the 2^54 case both inputs round to 18014398509481984 as doubles, yet used must be
  // exactly 1, so the difference has to be taken before conversion. SwapTotal 10 with SwapFree 12
  // must give -2, not a wrapped unsigned value.
  const Case cases[] = {
      {"values are not scaled; used is total minus available",
       "MemTotal: 8000 kB\nMemAvailable: 2500 kB\n",
       {{"memory_total_kilobytes", 8000},
        {"memory_available_kilobytes", 2500},
        {"memory_used_kilobytes", 5500}}},
      {"no MemAvailable: neither available nor used",
       "MemTotal: 8000 kB\nMemFree: 100 kB\nSlab: 7 kB\n",
       {{"memory_total_kilobytes", 8000},
        {"memory_free_kilobytes", 100},
        {"memory_slab_kilobytes", 7}}},
      {"host without swap",
       "SwapTotal: 0 kB\nSwapFree: 0 kB\nSwapCached: 0 kB\n",
       {{"memory_swap_total_kilobytes", 0},
        {"memory_swap_free_kilobytes", 0},
        {"memory_swap_cached_kilobytes", 0},
        {"memory_swap_used_kilobytes", 0}}},
      {"more free than total swap does not wrap round",
       "SwapTotal: 10 kB\nSwapFree: 12 kB\n",
       {{"memory_swap_total_kilobytes", 10},
        {"memory_swap_free_kilobytes", 12},
        {"memory_swap_used_kilobytes", -2}}},
      {"difference exact above 2^53",
       "MemTotal: 18014398509481985 kB\nMemAvailable: 18014398509481984 kB\n",
       {{"memory_total_kilobytes", 18014398509481984.0},
        {"memory_available_kilobytes", 18014398509481984.0},
        {"memory_used_kilobytes", 1}}},
      {"unused keys only", "Dirty: 5 kB\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.write("meminfo", c.meminfo);
    TestLog log;
    CollectorEnv env = test::testEnv(log, dir.str());
    // With an empty prefix the names come out bare, as the cases write them.
    env.prefix = "";
    auto mem = NewMemoryMetricSource(env);
    ASSERT_NE(mem, nullptr);
    MetricBatch batch = mem->collectMemoryMetrics();
    std::vector<std::pair<std::string, double>> got;
    for (const auto& ts : batch) got.emplace_back(test::metricName(ts), ts.samples[0].value);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(log.sink.entries().empty());
  }
}

TEST(MemoryCollector, AWordForAValueFailsTheWholeReadingAndNothingIsSent) {
  test::TempDir dir;
  // The valid MemTotal line before the bad one does not save the reading. One unparsable value
  // fails it whole: the collector logs the error, then logs that nothing was collected, and puts
  // nothing on the queue.
  dir.write("meminfo", "MemTotal: 8000 kB\nHugePages_Total: lots\n");
  TestLog log;
  test::QueueSink queue;
  auto collector = NewMemoryCollector(test::testEnv(log, dir.str()));
  ASSERT_NE(collector, nullptr);
  collector->setSink(&queue);
  collector->collectAndSend();
  auto failed = log.sink.withMessage("Failed to get memory info from procfs");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, LogLevel::Error);
  EXPECT_EQ(failed[0].field("error"),
            R"(invalid meminfo line "HugePages_Total: lots": parsing "lots": invalid syntax)");
  EXPECT_EQ(log.sink.withMessage("No memory metrics collected").size(), 1u);
  EXPECT_EQ(log.sink.count("Sent memory metrics to channel"), 0u);
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace halvern
