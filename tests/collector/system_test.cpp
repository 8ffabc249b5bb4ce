/*
 * Tests of the system collector. A fixture read is expected to give uptime, three load averages,
 * the kernel's boot time and a labelled info series, in that order. Each reading fails on its own
 * and without logging, and the boot time comes only from the btime line of the stat file and stays
 * fixed once read. An empty batch is still sent, and the factory decides from the naming when the
 * configuration leaves Enabled unset. Uname is passed in as a function, so most cases use a fixed
 * or a failing one, and only the last test calls the real one.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "collector/registry.h"
#include "collector/system_collector.h"
#include "series_matchers.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using test::TestLog;

// Fixed kernel identity. The first test expects platform from the first value, platform_version
// and kernel_version both from the second, and kernel_arch from the fourth.
Result<Uname> fakeUname() {
  return Uname{"Linux", "6.1.0-21-amd64", "#1 SMP Debian", "x86_64", "node", "(none)"};
}
// Makes uname fail, so the collector must leave out the info series and must not log.
Result<Uname> failingUname() { return Error::make("uname: operation not permitted"); }

TEST(SystemCollector, FixtureGivesSixSeriesInOrder) {
  TestLog log;
  SystemCollector sys(test::testEnv(log), fakeUname);  // wall clock at 1000.9 s
  MetricBatch batch = sys.collectSystemMetrics();
  const std::vector<std::pair<std::string, double>> want{
      {"halvern_system_uptime_seconds", 100.25},
      {"halvern_system_load1", 0.52},
      {"halvern_system_load5", 0.58},
      {"halvern_system_load15", 0.59},
      {"halvern_system_boot_time_seconds", 1717412345},  // btime, not the clock minus uptime
      {"halvern_system_info", 1},
  };
  ASSERT_EQ(batch.size(), want.size());
  // Stops one short of the end because the info series is the only one with labels, so it is
  // checked on its own below.
  for (std::size_t i = 0; i + 1 < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    // An empty shape means the series carries no labels at all.
    test::expectShape(batch[i], {});
    EXPECT_EQ(test::metricName(batch[i]), want[i].first);
    EXPECT_DOUBLE_EQ(batch[i].samples[0].value, want[i].second);
  }
  const TimeSeries& info = batch.back();
  EXPECT_EQ(test::metricName(info), "halvern_system_info");
  EXPECT_EQ(info.samples[0].value, 1);
  test::expectShape(info, {"os", "platform_family", "host_id", "platform", "platform_version",
                           "kernel_version", "kernel_arch"});
  // os and platform_family are expected in lower case while platform keeps the uname spelling, and
  // host_id is expected empty with this fixture.
  const std::vector<Label> labels{{"os", "linux"},
                                  {"platform_family", "linux"},
                                  {"host_id", ""},
                                  {"platform", "Linux"},
                                  {"platform_version", "6.1.0-21-amd64"},
                                  {"kernel_version", "6.1.0-21-amd64"},
                                  {"kernel_arch", "x86_64"}};
  for (const auto& l : labels) EXPECT_EQ(test::label(info, l.name), l.value) << l.name;
  // A collection that succeeds writes no log entry.
  EXPECT_TRUE(log.sink.entries().empty());
}

// Each case lists the series that must survive its broken inputs. With only two load fields, all
// three load series go but uptime stays, and a failing uname removes only system_info.
TEST(SystemCollector, EachReadingFailsOnItsOwnAndSilently) {
  struct Case {
    const char* name;
    std::optional<std::string> uptime;   // nullopt: no file
    std::optional<std::string> loadavg;  // nullopt: no file
    bool unameFails;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two load fields",
       "5.5 1.0\n",
       "0.52 0.58\n",
       false,
       {"system_uptime_seconds", "system_info"}},
      {"unreadable uptime",
       std::nullopt,
       "1 2 3 4/5 6\n",
       false,
       {"system_load1", "system_load5", "system_load15", "system_info"}},
      {"uptime not a number",
       "soon 1.0\n",
       "1 2 3\n",
       false,
       {"system_load1", "system_load5", "system_load15", "system_info"}},
      {"uname fails", "5.5 1.0\n", "1 x 3\n", true, {"system_uptime_seconds"}},
      {"everything fails", std::nullopt, std::nullopt, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    if (c.uptime) dir.write("uptime", *c.uptime);
    if (c.loadavg) dir.write("loadavg", *c.loadavg);
    TestLog log;
    CollectorEnv env = test::testEnv(log, dir.str());
    // With the prefix cleared, the expected names can be written bare.
    env.prefix = "";
    SystemCollector sys(env, c.unameFails ? UnameFn(failingUname) : UnameFn(fakeUname));
    EXPECT_EQ(test::metricNames(sys.collectSystemMetrics()), c.want);
    // Failures are silent: no case may log anything.
    EXPECT_TRUE(log.sink.entries().empty());
  }
}

TEST(SystemCollector, BootTimeIsTheKernelsAndStaysWhateverTheClockAndUptimeDo) {
  test::TempDir dir;
  dir.write("uptime", "100.25 1.0\n");
  dir.write("stat", "cpu0 1 2 3 4\nbtime 1700000000\n");
  TestLog log;
  CollectorEnv env = test::testEnv(log, dir.str());
  // kNode naming gives the node_ series name looked up below.
  env.naming = MetricsNaming::kNode;
  // 1700000100250 ms minus the 100.25 s uptime equals btime exactly, so the first read cannot tell
  // the two sources apart. After the step below, the clock reads 1700000105.373 s and the uptime
  // 105.99 s, whose difference, 1699999999.383, would differ from btime.
  std::chrono::milliseconds now{1700000100250};
  env.clock = [&now] { return std::chrono::system_clock::time_point(now); };
  SystemCollector sys(env, fakeUname);
  const auto bootTime = [&] {
    return test::value(test::findSeries(sys.collectSystemMetrics(), "node_boot_time_seconds"));
  };
  EXPECT_EQ(bootTime(), 1700000000);
  // The clock steps, the uptime file moves on and /proc/stat goes away: a restart of the agent
  // would read the same btime, so nothing may move.
  now += std::chrono::milliseconds(5123);
  dir.write("uptime", "105.99 1.0\n");
  std::filesystem::remove(dir.path() / "stat");
  // The stat file is gone, yet the value holds, so the collector keeps the boot time it read
  // earlier.
  EXPECT_EQ(bootTime(), 1700000000);

  // Without btime there is no boot time, in either naming.
  for (const char* stat : {"cpu0 1 2 3 4\n", "btime soon\n"}) {
    SCOPED_TRACE(stat);
    dir.write("stat", stat);
    // A new collector each time, so no earlier boot time can be reused. A stat with no btime line,
    // or a btime that is not a number, gives no series.
    SystemCollector fresh(env, fakeUname);
    EXPECT_EQ(test::findSeries(fresh.collectSystemMetrics(), "node_boot_time_seconds"), nullptr);
  }
}

// With an empty directory and a failing uname nothing can be read, yet collectAndSend still pushes
// a batch and logs once.
TEST(SystemCollector, EmptyBatchIsStillOfferedWithCountZero) {
  test::TempDir dir;
  TestLog log;
  test::QueueSink queue;
  auto collector = NewSystemCollector(test::testEnv(log, dir.str()), failingUname);
  collector->setSink(&queue);
  collector->collectAndSend();
  auto entries = log.sink.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "Sent system metrics");
  EXPECT_EQ(entries[0].level, LogLevel::Debug);
  // The count field is the batch size, zero here.
  EXPECT_EQ(entries[0].field("count"), "0");
  auto batch = queue.tryPop();
  ASSERT_TRUE(batch.has_value());
  EXPECT_TRUE(batch->empty());
}

// Rows give naming, whether Enabled was set, its value and the expected outcome. A set value
// decides, and an unset false turns the collector on only under node naming.
TEST(SystemCollector, FactoryFollowsTheNamingWhenTheFileLeavesEnabledUnset) {
  struct Row {
    MetricsNaming naming;
    bool set;
    bool enabled;
    bool want;
  };
  constexpr MetricsNaming kHalvern = MetricsNaming::kHalvern;
  constexpr MetricsNaming kNode = MetricsNaming::kNode;
  const Row rows[] = {
      {kHalvern, false, false, false}, {kNode, false, false, true},    {kHalvern, true, true, true},
      {kNode, true, false, false},     {kHalvern, true, false, false}, {kNode, true, true, true},
      {kHalvern, false, true, true},  // set in code rather than by a file
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.naming == kNode ? "node" : "halvern") +
                 (r.set ? " set " : " unset ") + (r.enabled ? "true" : "false"));
    TestLog log;
    CollectorEnv env = test::testEnv(log);
    env.naming = r.naming;
    SystemConfig section;
    section.EnabledSet = r.set;
    section.Enabled = r.enabled;
    EXPECT_EQ(buildSystemCollector(env, section) != nullptr, r.want);
    // Each refusal logs the disabled message exactly once, and each accepted row logs nothing.
    EXPECT_EQ(log.sink.count("System collector disabled in configuration"), r.want ? 0u : 1u);
  }
}

// Calls the real uname, so it holds only on a Linux host.
TEST(SystemCollector, RealUnameNamesTheKernel) {
  auto u = systemUname();
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ(u->sysname, "Linux");
  EXPECT_FALSE(u->release.empty());
  EXPECT_FALSE(u->machine.empty());
  // The field must hold no NUL from the fixed-size utsname buffer.
  EXPECT_EQ(u->sysname.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace halvern
