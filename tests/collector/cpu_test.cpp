/*
 * Exercises the CPU collector over a procfs stat file: per-CPU mode seconds, guest time, counter
 * lines and throttle counts in both namings. Further tests cover hotplug detection when idle time
 * runs backwards, CPUs that vanish but stay reported, failed readings that leave the per-CPU table
 * untouched, and the 1 MiB read limit. Tests either use the default test environment's tree or
 * write their own stat file through StatTree and statWith and point the proc root at it. A last
 * test checks that the CPU and memory factories refuse an unusable proc root.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "collector/cpu_collector.h"
#include "collector/memory_collector.h"
#include "series_matchers.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using test::TestLog;

// The eight modes every CPU must report, compared as a set so that series order does not matter.
const std::set<std::string> kModeNames{"user",   "nice", "system",  "idle",
                                       "iowait", "irq",  "softirq", "steal"};

// The per-mode series of a batch, without the guest time and the counter lines.
MetricBatch modeSeries(const MetricBatch& batch) {
  MetricBatch out;
  for (const TimeSeries& ts : batch) {
    if (test::metricName(ts) == "halvern_cpu_seconds_total") out.push_back(ts);
  }
  return out;
}

TEST(CPUCollector, FixtureGivesEightSeriesPerCPUInSeconds) {
  TestLog log;
  auto cpu = NewCPUMetricSource(test::testEnv(log));
  ASSERT_NE(cpu, nullptr);
  MetricBatch batch = modeSeries(cpu->collectCPUStatMetrics());
  ASSERT_EQ(batch.size(), 32u);  // four CPUs; the total line gives none

  std::map<std::string, std::set<std::string>> modesPerCPU;
  for (const auto& ts : batch) {
    test::expectShape(ts, {"cpu", "mode"});
    // labels[0] carries the metric name, and the cpu and mode labels follow it.
    EXPECT_EQ(ts.labels[0].value, "halvern_cpu_seconds_total");
    EXPECT_EQ(ts.samples[0].timestamp, test::kFixedMillis);
    // insert reports false when this CPU already had the mode, which flags a duplicate series.
    EXPECT_TRUE(modesPerCPU[*test::label(ts, "cpu")].insert(*test::label(ts, "mode")).second)
        << "duplicate series";
  }
  ASSERT_EQ(modesPerCPU.size(), 4u);
  for (const auto& [number, modes] : modesPerCPU) EXPECT_EQ(modes, kModeNames) << number;

  auto at = [&](const char* n, const char* mode) {
    return test::value(
        test::findSeries(batch, "halvern_cpu_seconds_total", {{"cpu", n}, {"mode", mode}}));
  };
  EXPECT_DOUBLE_EQ(at("0", "user"), 1234.56);
  EXPECT_DOUBLE_EQ(at("0", "system"), 912.34);
  EXPECT_DOUBLE_EQ(at("1", "idle"), 48710.00);
  EXPECT_DOUBLE_EQ(at("2", "steal"), 0.17);
  EXPECT_DOUBLE_EQ(at("3", "softirq"), 20.00);
}

// A temporary directory used as the proc root, holding only the stat file each test writes.
struct StatTree {
  test::TempDir dir;
  void write(const std::string& stat) const { dir.write("stat", stat); }
};

TEST(CPUCollector, GuestTimeAndTheCounterLinesOfTheSameFileInBothNamings) {
  struct Case {
    MetricsNaming naming;
    std::string head;
  };
  for (const Case& c :
       {Case{MetricsNaming::kHalvern, "halvern_"}, Case{MetricsNaming::kNode, "node_"}}) {
    SCOPED_TRACE(c.head);
    TestLog log;
    CollectorEnv env = test::testEnv(log);
    env.naming = c.naming;
    auto cpu = NewCPUMetricSource(env);
    ASSERT_NE(cpu, nullptr);
    MetricBatch batch = cpu->collectCPUStatMetrics();
    // The fixture's CPUs 0 and 10 are one core: two cores and one package are throttled.
    ASSERT_EQ(batch.size(), 32u + 8u + 5u + 3u);
    auto guest = [&](const char* n, const char* mode) {
      const TimeSeries* ts =
          test::findSeries(batch, c.head + "cpu_guest_seconds_total", {{"cpu", n}, {"mode", mode}});
      if (ts != nullptr) test::expectShape(*ts, {"cpu", "mode"});
      return test::value(ts);
    };
    EXPECT_DOUBLE_EQ(guest("3", "user"), 0.12);
    EXPECT_DOUBLE_EQ(guest("3", "nice"), 0.07);
    EXPECT_DOUBLE_EQ(guest("0", "user"), 0);
    // Counter lines map to plain series named prefix plus stem, with the same values in both
    // namings.
    const std::pair<const char*, double> counters[] = {
        {"context_switches_total", 305117464},
        {"intr_total", 181498316},
        {"forks_total", 413524},
        {"procs_running", 2},
        {"procs_blocked", 0},
    };
    for (const auto& [stem, want] : counters) {
      const TimeSeries* ts = test::findSeries(batch, c.head + stem);
      ASSERT_NE(ts, nullptr) << stem;
      // Counter series carry no labels besides the name.
      test::expectShape(*ts, {});
      EXPECT_EQ(test::value(ts), want) << stem;
    }
    // Each core's and package's count is read from its first CPU (the siblings share it).
    EXPECT_EQ(test::value(test::findSeries(batch, c.head + "cpu_core_throttles_total",
                                           {{"core", "0"}, {"package", "0"}})),
              5);
    EXPECT_EQ(test::value(test::findSeries(batch, c.head + "cpu_core_throttles_total",
                                           {{"core", "1"}, {"package", "0"}})),
              3);
    EXPECT_EQ(test::value(test::findSeries(batch, c.head + "cpu_package_throttles_total",
                                           {{"package", "0"}})),
              7);
    // The boot time is the system collector's.
    EXPECT_EQ(test::findSeries(batch, c.head + "boot_time_seconds"), nullptr);
  }
}

TEST(CPUCollector, CounterLinesTheFileLacksGiveNoSeries) {
  StatTree tree;
  // A single CPU line with only four figures and ctxt as the only counter line.
  tree.write("cpu0 1 2 3 4\nctxt 9\n");
  TestLog log;
  // A host without thermal throttle counters (the tree has no /sys) gets no throttle series.
  auto cpu = NewCPUMetricSource(test::testEnv(log, tree.dir.str(), tree.dir.str()));
  ASSERT_NE(cpu, nullptr);
  MetricBatch batch = cpu->collectCPUStatMetrics();
  EXPECT_EQ(test::value(test::findSeries(batch, "halvern_context_switches_total")), 9);
  EXPECT_EQ(test::findSeries(batch, "halvern_intr_total"), nullptr);
  EXPECT_EQ(test::findSeries(batch, "halvern_procs_running"), nullptr);
  // Eight mode series for cpu0 although its line has four figures, its two guest series, and the
  // ctxt counter.
  EXPECT_EQ(batch.size(), 8u + 2u + 1u);
}

// A /proc/stat with CPU 0 at the given idle ticks, then `more` CPU lines.
std::string statWith(long idleTicks, const std::string& more = "") {
  return "cpu  1 2 3 4\ncpu0 100 0 50 " + std::to_string(idleTicks) + " 0 0 0 0\n" + more +
         "intr 1 2 3\n";
}

TEST(CPUCollector, IdleFallOfMoreThanThreeSecondsIsLoggedAndTheNewFiguresStillReported) {
  StatTree tree;
  TestLog log;
  tree.write(statWith(10000));
  auto cpu = NewCPUMetricSource(test::testEnv(log, tree.dir.str()));
  ASSERT_NE(cpu, nullptr);
  cpu->collectCPUStatMetrics();

  struct Step {
    long idleTicks;
    std::size_t wantMessages;  // hotplug messages so far
  };
  // The baseline is 10000 ticks, which is 100 s. A fall to 9700 is exactly 3 s, not more, so no
  // message is logged. The rise back to 10000 is harmless. The fall to 9690 is 3.1 s and gives the
  // first message, and repeating 9690 drops nothing. The fall to 0 is 96.9 s and gives the second
  // message.
  const Step steps[] = {{9700, 0}, {10000, 0}, {9690, 1}, {9690, 1}, {0, 2}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.idleTicks);
    tree.write(statWith(s.idleTicks));
    MetricBatch batch = cpu->collectCPUStatMetrics();
    EXPECT_DOUBLE_EQ(test::value(test::findSeries(batch, "halvern_cpu_seconds_total",
                                                  {{"cpu", "0"}, {"mode", "idle"}})),
                     static_cast<double>(s.idleTicks) / 100);
    EXPECT_EQ(log.sink.count(kCPUHotplugMessage), s.wantMessages);
  }
  auto hotplug = log.sink.withMessage(
      "CPU Idle counter jumped backwards more than 3.000000 seconds, possible hotplug event, "
      "resetting CPU stats");
  ASSERT_EQ(hotplug.size(), 2u);
  // The hotplug message is logged at Debug level with no fields attached.
  EXPECT_EQ(hotplug[0].level, LogLevel::Debug);
  EXPECT_TRUE(hotplug[0].fields.empty());
}

TEST(CPUCollector, FiveHundredTwelveCPUsEachGetTheirOwnEightFigures) {
  constexpr int kCPUs = 512;
  // Each CPU line carries eight mode figures followed by two zero guest figures.
  std::string stat = "cpu  1 2 3 4 5 6 7 8 0 0\n";
  for (int n = 0; n < kCPUs; ++n) {
    stat += "cpu" + std::to_string(n);
    // CPU n's mode m gets n*8+m ticks, so every series has a distinct value tied to its position.
    for (int mode = 0; mode < 8; ++mode) stat += " " + std::to_string(n * 8 + mode);
    stat += " 0 0\n";
  }
  StatTree tree;
  tree.write(stat + "intr 1 2 3\nctxt 5\n");
  TestLog log;
  auto cpu = NewCPUMetricSource(test::testEnv(log, tree.dir.str()));
  ASSERT_NE(cpu, nullptr);
  MetricBatch batch = modeSeries(cpu->collectCPUStatMetrics());
  ASSERT_EQ(batch.size(), std::size_t{kCPUs} * 8);

  const std::string modes[] = {"user",   "nice", "system",  "idle",
                               "iowait", "irq",  "softirq", "steal"};
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& ts : batch) {
    const std::string n = *test::label(ts, "cpu");
    const std::string mode = *test::label(ts, "mode");
    ASSERT_TRUE(seen.emplace(n, mode).second) << "duplicate series cpu " << n << " " << mode;
    // The mode's index is its position in the line. For example, cpu3 iowait is 3*8+4 = 28 ticks,
    // or 0.28 s.
    const auto at = std::find(std::begin(modes), std::end(modes), mode) - std::begin(modes);
    ASSERT_LT(at, 8) << mode;
    EXPECT_DOUBLE_EQ(ts.samples[0].value, (std::stoi(n) * 8 + at) / 100.0) << n << " " << mode;
  }
}

TEST(CPUCollector, ACPUThatDisappearsKeepsBeingReportedWithItsLastFigures) {
  StatTree tree;
  TestLog log;
  tree.write(statWith(500, "cpu1 700 0 0 900\n"));
  auto cpu = NewCPUMetricSource(test::testEnv(log, tree.dir.str()));
  ASSERT_NE(cpu, nullptr);
  // Two CPUs times eight modes.
  ASSERT_EQ(modeSeries(cpu->collectCPUStatMetrics()).size(), 16u);

  // cpu1 vanishes from the file, yet its series stay, with user still 700 ticks (7.0 s), while
  // cpu0's idle moves on to 600 ticks (6.0 s).
  tree.write(statWith(600));
  MetricBatch batch = modeSeries(cpu->collectCPUStatMetrics());
  ASSERT_EQ(batch.size(), 16u);
  EXPECT_DOUBLE_EQ(test::value(test::findSeries(batch, "halvern_cpu_seconds_total",
                                                {{"cpu", "1"}, {"mode", "user"}})),
                   7.0);
  EXPECT_DOUBLE_EQ(test::value(test::findSeries(batch, "halvern_cpu_seconds_total",
                                                {{"cpu", "0"}, {"mode", "idle"}})),
                   6.0);
}

TEST(CPUCollector, FailedReadingSendsNothingAndKeepsTheTable) {
  struct Case {
    const char* name;
    std::optional<std::string> stat;  // nullopt: no file
    std::string wantError;            // $DIR stands for the proc root
  };
  // Both a malformed figure and a malformed CPU number fail the whole reading, and the error
  // quotes the line and the offending token.
  const Case cases[] = {
      {"word in a CPU line", "cpu0 100 abc 300\n",
       R"(invalid CPU line "cpu0 100 abc 300": parsing "abc": invalid syntax)"},
      {"CPU number not decimal", "cpuX 1 2 3\n",
       R"(invalid CPU line "cpuX 1 2 3": parsing "X": invalid syntax)"},
      {"no stat file", std::nullopt, "open $DIR/stat: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.write("stat", statWith(400));
    TestLog log;
    CollectorEnv env = test::testEnv(log, dir.str());
    test::QueueSink queue;
    // The periodic collector wraps the source. source() gives direct access to the CPUCollector,
    // so readings can be taken without sending.
    auto collector = NewCPUCollector(env);
    ASSERT_NE(collector, nullptr);
    collector->setSink(&queue);
    auto& cpu = static_cast<CPUCollector&>(collector->source());
    ASSERT_EQ(modeSeries(cpu.collectCPUStatMetrics()).size(), 8u);

    // Removing first and writing only when a content is given leaves no file at all for the
    // nullopt case.
    std::filesystem::remove(dir.path() / "stat");
    if (c.stat) dir.write("stat", *c.stat);
    log.sink.clear();
    collector->collectAndSend();
    auto failed = log.sink.withMessage("Failed to get CPU stats");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, LogLevel::Error);
    std::string want = c.wantError;
    // "$DIR" is four characters long and is replaced by the temporary proc root.
    if (auto at = want.find("$DIR"); at != std::string::npos) want.replace(at, 4, dir.str());
    EXPECT_EQ(failed[0].field("error"), want);
    // A failed reading still logs a zero count and a warning, and queues nothing.
    EXPECT_EQ(log.sink.withMessage("Collected CPU metrics").at(0).field("count"), "0");
    EXPECT_EQ(log.sink.withMessage("No CPU metrics collected").at(0).level, LogLevel::Warn);
    EXPECT_EQ(queue.size(), 0u);

    // The failed reading left the table alone: the old figure comes back with the next one.
    dir.write("stat", "cpu1 100 0 0 0\n");
    // Only cpu1 is in the file, yet 16 series come back, because cpu0 keeps its 400 idle ticks
    // (4.0 s) from before the failure.
    MetricBatch batch = modeSeries(cpu.collectCPUStatMetrics());
    ASSERT_EQ(batch.size(), 16u);
    EXPECT_DOUBLE_EQ(test::value(test::findSeries(batch, "halvern_cpu_seconds_total",
                                                  {{"cpu", "0"}, {"mode", "idle"}})),
                     4.0);
  }
}

TEST(CPUCollector, ReadsAtMostOneMebibyte) {
  // A CPU line that would fail the reading lies beyond the first MiB, so it is never seen.
  test::TempDir dir;
  std::string text = statWith(100);
  while (text.size() < (1u << 20)) text += "softirq 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
  text += "cpu9 not numbers\n";
  dir.write("stat", text);
  TestLog log;
  auto cpu = NewCPUMetricSource(test::testEnv(log, dir.str()));
  ASSERT_NE(cpu, nullptr);
  // Only cpu0's eight series appear, and nothing is logged as a failure.
  EXPECT_EQ(modeSeries(cpu->collectCPUStatMetrics()).size(), 8u);
  EXPECT_EQ(log.sink.count("Failed to get CPU stats"), 0u);
}

TEST(ProcfsCollectors, UnusableProcRootMeansNoCollector) {
  test::TempDir dir;
  const std::string file = dir.write("plainfile", "x");
  const std::string missing = dir.str() + "/missing";
  struct Case {
    const char* name;
    std::string root;
    std::string wantError;
  };
  const Case cases[] = {
      {"missing", missing,
       "could not read \"" + missing + "\": stat " + missing + ": no such file or directory"},
      {"not a directory", file, "mount point \"" + file + "\" is not a directory"},
  };
  using Factory = std::function<std::unique_ptr<PeriodicCollector>(const CollectorEnv&)>;
  // Both factories share the PeriodicCollector signature, so one loop checks them both.
  const std::pair<const char*, Factory> factories[] = {{"cpu", NewCPUCollector},
                                                       {"memory", NewMemoryCollector}};
  for (const auto& c : cases) {
    for (const auto& [kind, factory] : factories) {
      SCOPED_TRACE(std::string(c.name) + " " + kind);
      TestLog log;
      // Construction fails outright and logs exactly one error, whose field states the cause.
      EXPECT_EQ(factory(test::testEnv(log, c.root)), nullptr);
      auto entries = log.sink.entries();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].level, LogLevel::Error);
      EXPECT_EQ(entries[0].message, "Failed to open procfs");
      EXPECT_EQ(entries[0].field("error"), c.wantError);
    }
  }
}

}  // namespace
}  // namespace halvern
