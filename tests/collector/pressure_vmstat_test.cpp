/*
 * Checks the pressure and vmstat collectors against the fixture tree and against small proc trees
 * written into a fresh TempDir per case. Each test builds the collector through its New... factory
 * and reaches the concrete source through collector->source() to call its collect method directly.
 * The test then compares ordered (name, value) pairs. Log entries show which failures are
 * reported, at which level and with which fields. An empty env.prefix keeps the expected names
 * short.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "collector/pressure_collector.h"
#include "collector/vmstat_collector.h"
#include "series_matchers.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using test::TestLog;
using Values = std::vector<std::pair<std::string, double>>;

// Asserts that each series has no own labels and the testhost instance. It then keeps the name and
// first sample value in batch order, so the comparisons also check series order.
Values valuesOf(const MetricBatch& batch) {
  Values out;
  for (const TimeSeries& ts : batch) {
    test::expectShape(ts, {});
    out.emplace_back(test::metricName(ts), ts.samples[0].value);
  }
  return out;
}

TEST(PressureCollector, FixtureGivesSecondsUnderThePrefix) {
  TestLog log;
  auto collector = NewPressureCollector(test::testEnv(log));
  ASSERT_NE(collector, nullptr);
  // The factory's source is cast to PressureCollector to reach collectPressureMetrics without
  // going through collect.
  auto& source = static_cast<PressureCollector&>(collector->source());
  // The cpu file gives only a waiting series, with no stalled one. io and memory give both.
  const Values want = {
      {"halvern_pressure_cpu_waiting_seconds_total", 460.004963},
      {"halvern_pressure_io_waiting_seconds_total", 7.655275},
      {"halvern_pressure_io_stalled_seconds_total", 5.116415},
      // Microsecond totals above 2^53 become the nearest double before scaling.
      {"halvern_pressure_memory_waiting_seconds_total", 18446744073709551615.0 / 1e6},
      {"halvern_pressure_memory_stalled_seconds_total", 9007199254740992.0 / 1e6},
  };
  EXPECT_EQ(valuesOf(source.collectPressureMetrics()), want);
  // Reading the complete fixture logs nothing.
  EXPECT_TRUE(log.sink.entries().empty());
}

TEST(PressureCollector, AFileThatFailsLeavesOnlyItsOwnSeriesOut) {
  struct Case {
    const char* name;
    std::string io;  // empty: no io file
    Values want;
    const char* error;  // the logged reason for io, nullptr: none
  };
  const std::string memory =
      "some avg10=0 avg60=0 avg300=0 total=2000000\n"
      "full avg10=0 avg60=0 avg300=0 total=1000000\n";
  // Totals are microseconds: cpu total=3000000 gives 3 s waiting, memory some 2000000 and full
  // 1000000 give 2 and 1, and io's 500000 gives 0.5. An io file that fails removes only the io
  // series.
  const Case cases[] = {
      {"io file missing",
       "",
       {{"pressure_cpu_waiting_seconds_total", 3},
        {"pressure_memory_waiting_seconds_total", 2},
        {"pressure_memory_stalled_seconds_total", 1}},
       "no such file or directory"},
      {"io file garbled",
       "some total=x\n",
       {{"pressure_cpu_waiting_seconds_total", 3},
        {"pressure_memory_waiting_seconds_total", 2},
        {"pressure_memory_stalled_seconds_total", 1}},
       ""},
      {"a kernel without full lines has no stalled series",
       "some avg10=0 avg60=0 avg300=0 total=500000\n",
       {{"pressure_cpu_waiting_seconds_total", 3},
        {"pressure_io_waiting_seconds_total", 0.5},
        {"pressure_memory_waiting_seconds_total", 2},
        {"pressure_memory_stalled_seconds_total", 1}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir proc;
    // The pressure directory must exist, because without it the factory returns nullptr, as
    // NotStartedWithoutPressureStallInformation shows.
    std::filesystem::create_directories(proc.path() / "pressure");
    proc.write("pressure/cpu", "some avg10=0 avg60=0 avg300=0 total=3000000\n");
    proc.write("pressure/memory", memory);
    if (!c.io.empty()) proc.write("pressure/io", c.io);
    TestLog log;
    CollectorEnv env = test::testEnv(log, proc.str());
    env.prefix = "";
    auto collector = NewPressureCollector(env);
    ASSERT_NE(collector, nullptr);
    auto& source = static_cast<PressureCollector&>(collector->source());
    EXPECT_EQ(valuesOf(source.collectPressureMetrics()), c.want);
    auto failed = log.sink.withMessage("Failed to get pressure stall information");
    // For a case without an error, there must be no failure entry at all.
    if (c.error == nullptr) {
      EXPECT_TRUE(failed.empty());
      continue;
    }
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, LogLevel::Error);
    EXPECT_EQ(failed[0].field("resource"), "io");
    // The logged error must contain the case's reason text as a substring, and the resource field
    // names the file that failed.
    EXPECT_NE(failed[0].field("error").value_or("").find(c.error), std::string::npos);
  }
}

TEST(PressureCollector, NotStartedWithoutPressureStallInformation) {
  test::TempDir proc;  // no pressure directory
  TestLog log;
  // A proc root with no pressure directory makes the factory return nullptr and log one Info
  // entry, so the collector never runs.
  EXPECT_EQ(NewPressureCollector(test::testEnv(log, proc.str())), nullptr);
  auto info = log.sink.withMessage(
      "Pressure stall information not available, pressure collector not started");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, LogLevel::Info);
}

TEST(VmstatCollector, FixtureGivesTheNodeExportersDefaultSetInFileOrder) {
  // The same fixture is read under both namings. Only the head changes: halvern_vmstat_ or
  // node_vmstat_.
  for (const auto& [naming, head] : {std::pair{MetricsNaming::kHalvern, "halvern_vmstat_"},
                                     std::pair{MetricsNaming::kNode, "node_vmstat_"}}) {
    SCOPED_TRACE(head);
    TestLog log;
    CollectorEnv env = test::testEnv(log);
    env.naming = naming;
    auto collector = NewVmstatCollector(env);
    auto& source = static_cast<VmstatCollector&>(collector->source());
    // head is a const char*, so it is turned into a string before names are built with +.
    const std::string h = head;
    // Paging and swapping, page faults, OOM kills; not workingset_refault_*, thp_fault_alloc
    // or pgalloc_*.
    const Values want = {
        {h + "pgpgin", 12083574}, {h + "pgpgout", 13768866},   {h + "pswpin", 4179},
        {h + "pswpout", 12802},   {h + "pgfault", 1843316711}, {h + "pgmajfault", 90137},
        {h + "oom_kill", 3},
    };
    // Only the selected counters appear, in the order of the fixture file. Other counters in the
    // file produce no series.
    EXPECT_EQ(valuesOf(source.collectVmstatMetrics()), want);
    EXPECT_TRUE(log.sink.entries().empty());
  }
}

// A selected counter that is absent, or whose value does not parse, is left out alone. Counters
// that are not selected, such as nr_free_pages, are ignored. A missing file gives an empty batch
// and one failure entry.
TEST(VmstatCollector, MissingCountersAreLeftOutAndAnUnreadableFileGivesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> vmstat;
    Values want;
    bool fails;
  };
  const Case cases[] = {
      {"a kernel without the OOM killer's counter",
       "pgfault 10\npswpin 1\npswpout 2\npgmajfault 3\nnr_free_pages 9\n",
       {{"vmstat_pgfault", 10},
        {"vmstat_pswpin", 1},
        {"vmstat_pswpout", 2},
        {"vmstat_pgmajfault", 3}},
       false},
      {"a selected counter with an odd value is left out, the others stay",
       "pgpgin x\npgfault 10\npgfault_odd -1\n",
       {{"vmstat_pgfault", 10}},
       false},
      {"no file", std::nullopt, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir proc;
    // With nullopt no vmstat file is written, which triggers the unreadable-file path.
    if (c.vmstat) proc.write("vmstat", *c.vmstat);
    TestLog log;
    CollectorEnv env = test::testEnv(log, proc.str());
    env.prefix = "";
    auto collector = NewVmstatCollector(env);
    EXPECT_EQ(valuesOf(static_cast<VmstatCollector&>(collector->source()).collectVmstatMetrics()),
              c.want);
    // Only the missing file logs "Failed to get vmstat". An unparsable value is dropped without
    // that entry.
    EXPECT_EQ(log.sink.withMessage("Failed to get vmstat").size(), c.fails ? 1u : 0u);
  }
}

}  // namespace
}  // namespace halvern
