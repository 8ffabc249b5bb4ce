/*
 * Tests the status collector, which reports the agent's own figures: uptime, a status flag, two
 * heap figures, the task count and an info series. When StatusFigures supplies stats, a cache
 * reader or collection outcomes, further series follow for sends, drops, the cache, reloads,
 * scheduler stalls and each collector. ManualClock and ManualWall replace the clocks, so uptime
 * and the status rule can be traced with exact numbers. Most tests call collectStatusMetrics
 * directly. The one-time phrase test goes through NewStatusCollector, start and a QueueSink to see
 * the start-up log. The AgentFigures tests compare liveThreadCount and readAgentMemory with real
 * threads and a real allocation.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "collector/status_collector.h"
#include "series_matchers.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::TestLog;

// A monotonic clock the test moves by hand.
struct ManualClock {
  // Shared, so the function handed to the collector and advance act on one counter. It starts at 5
  // s (5e9 ns).
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(5e9);
  MonotonicClock fn() const {
    // The lambda captures the shared_ptr by value, so the clock function stays valid even after
    // this ManualClock is gone.
    return [n = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*n)); };
  }
  void advance(std::chrono::nanoseconds d) const { *ns += d.count(); }
};

// The six base series always come first. The memory series appears twice, once for type alloc and
// once for type system.
const std::vector<std::string> kOrder{"halvern_agent_uptime_seconds", "halvern_agent_status",
                                      "halvern_agent_memory_bytes",   "halvern_agent_memory_bytes",
                                      "halvern_agent_tasks",          "halvern_agent_info"};

TEST(StatusCollector, SixSeriesInOrderWithTheirLabelsAndUptimeFromTheMonotonicClock) {
  TestLog log;
  ManualClock clock;
  CollectorEnv env = test::testEnv(log);
  env.monotonic = clock.fn();
  StatusCollector status(env, "v1.2.3", "");
  // Construction read the clock at 5 s. After 1.5 s, uptime reads 1.5. After another 2 s it reads
  // 3.5, so uptime counts from construction, not from the previous collection.
  clock.advance(1500ms);

  MetricBatch batch = status.collectStatusMetrics();
  ASSERT_EQ(test::metricNames(batch), kOrder);
  EXPECT_DOUBLE_EQ(batch[0].samples[0].value, 1.5);
  EXPECT_EQ(batch[1].samples[0].value, 1);
  test::expectShape(batch[0], {});
  test::expectShape(batch[1], {});
  test::expectShape(batch[2], {"type"});
  test::expectShape(batch[3], {"type"});
  test::expectShape(batch[4], {});
  EXPECT_EQ(test::label(batch[2], "type"), "alloc");
  EXPECT_EQ(test::label(batch[3], "type"), "system");
  EXPECT_EQ(batch[4].samples[0].value, 7);  // "Threads:" of the fixture tree's self/status

  const TimeSeries& info = batch[5];
  // Seven labels without a phrase. With a phrase there are eight, and one_time_phrase sits at
  // index 5, between agent_version and instance.
  ASSERT_EQ(info.labels.size(), 7u);  // no one_time_phrase without a phrase
  const std::vector<std::string> names{"__name__",      "os",       "arch", "version",
                                       "agent_version", "instance", "job"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(info.labels[i].name, names[i]);
  EXPECT_EQ(test::label(info, "os"), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(test::label(info, "arch"), "amd64");
#endif
  EXPECT_EQ(test::label(info, "agent_version"), "v1.2.3");
  std::string version = *test::label(info, "version");
  // The version label names the compiler and then the standard library.
  EXPECT_TRUE(version.starts_with("gcc ") || version.starts_with("clang ")) << version;
  EXPECT_NE(version.find("libstdc++ 20"), std::string::npos) << version;
  EXPECT_EQ(info.samples[0].value, 1);

  clock.advance(2s);
  EXPECT_DOUBLE_EQ(status.collectStatusMetrics()[0].samples[0].value, 3.5);
}

TEST(StatusCollector, OneTimePhraseIsReadTrimmedAndNeverLogged) {
  constexpr const char* kPhrase = "correct horse battery";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool directory;                      // the path is a directory: it exists but cannot be read
    bool emptyPath;
    const char* wantMessage;
    bool wantPhrase;
  };
  // Each case sets up one kind of phrase file. The second log entry must be the matching Debug
  // message, and the phrase text must never appear anywhere in the log.
  const Case cases[] = {
      {"phrase between blanks and a line end", std::string(" \t") + kPhrase + "  \n", false, false,
       "Read one-time phrase from file", true},
      {"white space only", " \n\t\n", false, false, "One-time phrase file is empty", false},
      {"no file", std::nullopt, false, false, "One-time phrase file not found", false},
      {"cannot be read", std::nullopt, true, false, "Failed to read one-time phrase file", false},
      {"no path configured", std::nullopt, false, true,
       "One-time phrase path not configured, skipping", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string path = dir.str() + "/phrase";
    if (c.content) dir.write("phrase", *c.content);
    // A directory at the path exists but cannot be read as a file, which gives the failure message
    // with an error field.
    if (c.directory) std::filesystem::create_directories(path);
    if (c.emptyPath) path.clear();
    TestLog log;
    // The queue is declared before the collector, so it outlives every hand-off.
    test::QueueSink queue;
    auto collector = NewStatusCollector(test::testEnv(log), "v1", path);
    collector->setSink(&queue);
    // start collects at once, so popFor gets the first batch without waiting for an interval.
    collector->start();
    auto batch = queue.popFor(10s);
    collector->stop();
    ASSERT_TRUE(batch.has_value());

    auto entries = log.sink.entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "Starting status collector");
    EXPECT_EQ(entries[1].message, c.wantMessage);
    EXPECT_EQ(entries[1].level, LogLevel::Debug);
    // With an empty path, there is no path to compare against the path field.
    if (!c.emptyPath) {
      EXPECT_EQ(entries[1].field("path"), path);
    }
    EXPECT_EQ(entries[1].field("error").has_value(), c.directory);
    // The test waits for the Stop text so that every entry is in the log before its full text is
    // searched for the phrase.
    ASSERT_TRUE(log.sink.waitFor("Stopping status collector"));
    EXPECT_EQ(log.sink.text().find(kPhrase), std::string::npos);

    // The info series is the last one in the batch.
    const TimeSeries& info = batch->back();
    EXPECT_EQ(test::label(info, "one_time_phrase"),
              c.wantPhrase ? std::optional<std::string>(kPhrase) : std::nullopt);
    if (c.wantPhrase) {
      EXPECT_EQ(info.labels[5].name, "one_time_phrase");
      EXPECT_EQ(info.labels.size(), 8u);
    }
  }
}

TEST(StatusCollector, FullChannelDropsWithTheShortFormWarning) {
  TestLog log;
  // Capacity 1: the first step's six series are sent and the second step is refused. The short
  // form logs only these two hand-off entries.
  test::QueueSink queue(1);
  auto collector = NewStatusCollector(test::testEnv(log), "v1", "");
  collector->setSink(&queue);
  collector->collectAndSend();
  collector->collectAndSend();
  EXPECT_EQ(log.sink.withMessage("Sent status metrics").at(0).field("count"), "6");
  auto full = log.sink.withMessage("Status metrics channel full, dropping metrics");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].level, LogLevel::Warn);
  EXPECT_EQ(log.sink.entries().size(), 2u);
}

TEST(AgentFigures, TasksCountLiveThreads) {
  // liveThreadCount is compared before and after. The check is at least before + 3, since other
  // threads may also be running.
  const std::size_t before = liveThreadCount();
  ASSERT_GE(before, 1u);
  std::latch release(1);
  std::latch started(3);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) {
    // Each thread signals started, then blocks on release, so all three are alive when the count
    // is taken. The jthreads join at the end of the test, after release.
    threads.emplace_back([&] {
      started.count_down();
      release.wait();
    });
  }
  started.wait();
  EXPECT_GE(liveThreadCount(), before + 3);
  release.count_down();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under AddressSanitizer or ThreadSanitizer the allocator is replaced. This is detected through
// the GCC macros or clang's __has_feature, and the heap test is then skipped.
#define HALVERN_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HALVERN_OWN_ALLOCATOR 0
#endif
#endif
#ifndef HALVERN_OWN_ALLOCATOR
#define HALVERN_OWN_ALLOCATOR 1
#endif

// A volatile global holding the block keeps its allocation from being optimized away.
char* volatile gKeep = nullptr;  // holds the test's block, so its allocation cannot be elided

TEST(AgentFigures, HeapFiguresFollowAllocations) {
  if (!HALVERN_OWN_ALLOCATOR) GTEST_SKIP() << "a sanitizer replaces the allocator";
  const AgentMemory before = readAgentMemory();
  // 64 << 20 is 67108864 bytes, that is 64 MiB.
  constexpr std::size_t kBlock = 64 << 20;
  std::unique_ptr<char[]> block(new char[kBlock]);  // left untouched: only its size counts
  gKeep = block.get();
  const AgentMemory held = readAgentMemory();
  EXPECT_GE(held.alloc, before.alloc + kBlock);
  EXPECT_GE(held.system, before.system + kBlock);
  // The system figure is never below the allocated figure.
  EXPECT_GE(held.system, held.alloc);
  // The series carry these figures: the block held counts in both.
  TestLog log;
  StatusCollector status(test::testEnv(log), "v1", "");
  const MetricBatch batch = status.collectStatusMetrics();
  ASSERT_EQ(test::metricNames(batch), kOrder);
  EXPECT_GE(batch[2].samples[0].value, static_cast<double>(kBlock));  // type="alloc"
  EXPECT_GE(batch[3].samples[0].value, batch[2].samples[0].value);    // type="system"
  block.reset();
  // Freeing the block must lower the allocated figure below the held value.
  EXPECT_LT(readAgentMemory().alloc, held.alloc);
}

// A wall clock the test moves by hand, in milliseconds.
struct ManualWall {
  // Starts at 0 ms. Each test sets it before constructing the collector.
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  WallClock fn() const {
    return
        [m = ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(*m)); };
  }
};

TEST(StatusCollector, AgentFiguresFollowTheStatsAndTheCache) {
  AgentStats stats;
  stats.sentSeries = 120;
  stats.sentBytes = 45678;
  stats.reconnects = 4;
  stats.connected = true;
  // Expected values are milliseconds divided by 1000: 1000500 gives 1000.5 s and 990250 gives
  // 990.25 s.
  stats.lastSendSuccessMs = 1000500;  // half a second before the fixed wall time
  stats.configLastReloadSuccessful = false;
  stats.configLastReloadSuccessMs = 990250;
  stats.failed(SendFailure::Connect);
  stats.failed(SendFailure::Connect);
  stats.failed(SendFailure::Reply5xx);
  stats.failed(SendFailure::ReplyAuth);
  stats.dropped(DropReason::QueueFull, 10);
  stats.dropped(DropReason::Rejected, 3);
  const auto t = std::chrono::steady_clock::now();
  // For cpu, the last duration (0.5) is reported, and the one failed collection gives an error
  // count of 1. network has 0.125 and no errors.
  stats.collected("cpu", 0.25, false, t);
  stats.collected("cpu", 0.5, true, t);
  stats.collected("network", 0.125, false, t);

  struct Case {
    const char* name;
    std::function<CacheLevel()> cache;
    double wantSeries;
    double wantBytes;
    double wantOldest;
  };
  const Case cases[] = {
      {"with a cache",
       [] {
         // The oldest sample is in milliseconds and is reported in seconds: 1700000000250 gives
         // 1700000000.25.
         return CacheLevel{42, 4242, 1700000000250};
       },
       42, 4242, 1700000000.25},
      {"without a cache", nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    // The case uses its own EventLoop, so the stalls noted here are the only ones the collector
    // sees.
    EventLoop loop;
    CollectorEnv env = test::testEnv(log);
    env.loop = &loop;
    StatusCollector status(env, "v1", "", StatusFigures{&stats, c.cache});
    // Clears any stall recorded earlier. Of the two stalls noted next, the longest, 250 ms,
    // reports as 0.25.
    loop.takeLongestStall();
    loop.noteStall(std::chrono::milliseconds(250));
    loop.noteStall(std::chrono::milliseconds(125));
    MetricBatch batch = status.collectStatusMetrics();
    // Total 30: six base series, two sent totals, six failure reasons, four drop reasons, three
    // cache series, five single agent series, and two series for each of the two collectors.
    ASSERT_EQ(batch.size(), 6u + 2 + 6 + 4 + 3 + 1 + 1 + 1 + 2 + 2 * 2);
    const std::vector<std::string> names = test::metricNames(batch);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), kOrder);
    // The status is 1: connected, with the last send half a second before the wall time.
    EXPECT_EQ(batch[1].samples[0].value, 1);  // connected, sent just now

    // Looks up a halvern_-prefixed series with the given labels. test::value flags a missing
    // series and returns -1.
    auto at = [&](const std::string& name, std::vector<Label> labels = {}) {
      return test::value(test::findSeries(batch, "halvern_" + name, labels));
    };
    EXPECT_EQ(at("agent_sent_series_total"), 120);
    EXPECT_EQ(at("agent_sent_bytes_total"), 45678);
    const std::pair<const char*, double> failures[] = {
        {"connect", 2},   {"write", 0},      {"reply_5xx", 1},
        {"reply_429", 0}, {"reply_auth", 1}, {"reply_other", 0},
    };
    for (const auto& [reason, want] : failures) {
      EXPECT_EQ(at("agent_failed_sends_total", {{"reason", reason}}), want) << reason;
    }
    const std::pair<const char*, double> drops[] = {
        {"queue_full", 10}, {"evicted", 0}, {"rejected", 3}, {"too_large", 0}};
    for (const auto& [reason, want] : drops) {
      EXPECT_EQ(at("agent_dropped_series_total", {{"reason", reason}}), want) << reason;
    }
    EXPECT_EQ(at("agent_cache_series"), c.wantSeries);
    EXPECT_EQ(at("agent_cache_bytes"), c.wantBytes);
    EXPECT_DOUBLE_EQ(at("agent_cache_oldest_sample_timestamp_seconds"), c.wantOldest);
    EXPECT_DOUBLE_EQ(at("agent_last_send_success_timestamp_seconds"), 1000.5);
    EXPECT_EQ(at("agent_reconnects_total"), 4);
    EXPECT_EQ(at("agent_config_last_reload_successful"), 0);
    EXPECT_DOUBLE_EQ(at("agent_config_last_reload_success_timestamp_seconds"), 990.25);
    // The longest stall since the last collection, then anew.
    EXPECT_DOUBLE_EQ(at("agent_scheduler_longest_stall_seconds"), 0.25);
    // The second collection reads 0, because the first took the longest stall.
    EXPECT_EQ(test::value(test::findSeries(status.collectStatusMetrics(),
                                           "halvern_agent_scheduler_longest_stall_seconds", {})),
              0);
    EXPECT_EQ(at("agent_collector_duration_seconds", {{"collector", "cpu"}}), 0.5);
    EXPECT_EQ(at("agent_collector_duration_seconds", {{"collector", "network"}}), 0.125);
    EXPECT_EQ(at("agent_collector_errors_total", {{"collector", "cpu"}}), 1);
    EXPECT_EQ(at("agent_collector_errors_total", {{"collector", "network"}}), 0);

    // Every series after the base six carries exactly one sample at the fixed wall time. Failure
    // and drop series carry a reason label, and per-collector series a collector label.
    for (std::size_t i = 6; i < batch.size(); ++i) {
      const std::string name = test::metricName(batch[i]);
      if (name.ends_with("sends_total") || name.ends_with("dropped_series_total")) {
        test::expectShape(batch[i], {"reason"});
      } else if (name.find("agent_collector_") != std::string::npos) {
        test::expectShape(batch[i], {"collector"});
      } else {
        test::expectShape(batch[i], {});
      }
      EXPECT_EQ(batch[i].samples[0].timestamp, test::kFixedMillis) << name;
    }
  }
}

// The status drops to 0 in two situations. One is when the agent is not connected at two
// collections in a row (cache mode). The other is when more than three intervals (30 s here) have
// passed since the last confirmed send, or since the start if there has been none. For example, a
// last send at 100000 ms reads 1 at 130000 and 0 at 130001.
TEST(StatusCollector, AgentStatusIsZeroInCacheModeOrAfterThreeIntervalsWithoutAConfirmedSend) {
  // The collector starts at 100 s with a 10 s interval; each step is one collection.
  struct Step {
    bool connected;
    std::int64_t lastSuccessMs;  // 0: none yet
    std::int64_t nowMs;
    double want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"connected and sending", {{true, 99000, 100000, 1}, {true, 109000, 110000, 1}}},
      {"a start collects before its first dial has ended",
       {{false, 0, 100000, 1}, {true, 105000, 110000, 1}}},
      {"not connected at two collections is cache mode",
       {{false, 0, 100000, 1},
        {false, 0, 110000, 0},
        {false, 0, 120000, 0},
        {true, 125000, 130000, 1}}},
      {"a short disconnection between collections",
       {{true, 99000, 100000, 1}, {false, 99000, 110000, 1}, {true, 115000, 120000, 1}}},
      {"last confirmed send three intervals ago",
       {{true, 100000, 130000, 1}, {true, 100000, 130001, 0}}},
      {"no confirmed send yet counts from the start", {{true, 0, 130000, 1}, {true, 0, 130001, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentStats stats;
    ManualWall wall;
    *wall.ms = 100000;
    TestLog log;
    CollectorEnv env = test::testEnv(log);
    env.interval = 10s;
    env.clock = wall.fn();
    StatusCollector status(env, "v1", "", StatusFigures{&stats, nullptr});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      stats.connected = step.connected;
      stats.lastSendSuccessMs = step.lastSuccessMs;
      *wall.ms = step.nowMs;
      MetricBatch batch = status.collectStatusMetrics();
      EXPECT_EQ(test::value(test::findSeries(batch, "halvern_agent_status")), step.want)
          << "collection " << i;
    }
  }
}

TEST(StatusCollector, NodeNamingAddsTheProcessSeriesAndEachCollectorsOutcome) {
  AgentStats collections;
  const auto now = std::chrono::steady_clock::now();
  collections.collected("cpu", 0.25, false, now);
  collections.collected("disk", 0.5, true, now);
  // With the outcome rule below, disk's last collection did not fail, so its success series is 1.
  // textfile's did fail, so its success series is 0.
  collections.collected("disk", 0.125, false, now);  // the last outcome counts
  collections.collected("textfile", 0.0625, true, now);
  // The halvern naming adds nothing. The node naming adds process series and, per collector, a
  // duration series and a success series.
  for (const MetricsNaming naming : {MetricsNaming::kHalvern, MetricsNaming::kNode}) {
    TestLog log;
    CollectorEnv env = test::testEnv(log);
    env.naming = naming;
    StatusCollector status(env, "v1", "", StatusFigures{nullptr, nullptr, &collections});
    MetricBatch batch = status.collectStatusMetrics();
    if (naming == MetricsNaming::kHalvern) {
      // The halvern naming stays as it was: the six series of the agent.
      EXPECT_EQ(test::metricNames(batch), kOrder);
      continue;
    }
    // Resident memory is a page count times the page size, so the expected bytes follow the host's
    // page size.
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    // From the fixture tree's self/stat, self/fd and stat (btime 1717412345).
    const std::pair<const char*, double> process[] = {
        {"process_cpu_seconds_total", 3.0},  // 250 + 50 ticks
        {"process_resident_memory_bytes", 2560 * page},
        {"process_virtual_memory_bytes", 104857600},
        {"process_open_fds", 3},
        {"process_start_time_seconds", 1717412345 + 120},
    };
    for (const auto& [name, want] : process) {
      const TimeSeries* ts = test::findSeries(batch, name);
      ASSERT_NE(ts, nullptr) << name;
      test::expectShape(*ts, {});
      EXPECT_DOUBLE_EQ(test::value(ts), want) << name;
    }
    EXPECT_GT(test::value(test::findSeries(batch, "process_max_fds")), 0);
    EXPECT_GT(test::value(test::findSeries(batch, "process_virtual_memory_max_bytes")), 0);

    const std::pair<const char*, std::pair<double, double>> outcomes[] = {
        {"cpu", {0.25, 1}}, {"disk", {0.125, 1}}, {"textfile", {0.0625, 0}}};
    for (const auto& [collector, want] : outcomes) {
      SCOPED_TRACE(collector);
      // The duration is the last one recorded. The success value is 1 unless that last collection
      // failed.
      const TimeSeries* duration = test::findSeries(batch, "node_scrape_collector_duration_seconds",
                                                    {{"collector", collector}});
      const TimeSeries* success =
          test::findSeries(batch, "node_scrape_collector_success", {{"collector", collector}});
      ASSERT_NE(duration, nullptr);
      ASSERT_NE(success, nullptr);
      test::expectShape(*success, {"collector"});
      EXPECT_EQ(test::value(duration), want.first);
      EXPECT_EQ(test::value(success), want.second);
    }
  }
}

TEST(StatusCollector, AnUnreadableProcessStatLeavesOnlyTheProcessSeriesOut) {
  test::TempDir proc;
  // A stat line with six fields is too short, so the process series are left out while the six
  // base series stay. The reason is logged with the field count.
  proc.write("self/stat", "1234 (agent) S 1 2 3\n");
  TestLog log;
  CollectorEnv env = test::testEnv(log, proc.str());
  env.naming = MetricsNaming::kNode;
  StatusCollector status(env, "v1", "");
  MetricBatch batch = status.collectStatusMetrics();
  EXPECT_EQ(test::metricNames(batch), kOrder);
  auto debug = log.sink.withMessage("Failed to read the agent's process figures");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].field("error"), "invalid process stat: 6 fields, want at least 24");
}

}  // namespace
}  // namespace halvern
