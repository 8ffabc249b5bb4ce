/*
 * Drives a PeriodicCollector through a ScriptedSource and a QueueSink to check one collection
 * step, the timed loop, and how a replacement collector takes over the schedule. A Loop owns the
 * collector and keeps a raw pointer to the source that the collector owns. Its TestLog lets a test
 * compare the exact sequence of (level, message, count) entries. Single steps call collectAndSend
 * directly. The loop tests call start and stop and wait on the queue with popFor instead of
 * sleeping. The SeriesBuilder tests check label order, the host fallback and millisecond
 * timestamps of single series.
 */
#include "collector/periodic_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>

#include "series_matchers.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::TestLog;

// A source whose batches the test decides; it remembers what the loop did with it.
class ScriptedSource : public MetricSource {
 public:
  // The script gets the 0-based index of the collect call. It returns the batch for that call, or
  // nullopt to act as a collection that gave up.
  explicit ScriptedSource(std::function<std::optional<MetricBatch>(int call)> script)
      : script_(std::move(script)) {}
  // Because calls counts the finished collect calls, this is true only when the loop calls onStart
  // before its first collect.
  void onStart() override { startedBeforeFirstCollect = calls.load() == 0; }
  std::optional<MetricBatch> collect() override {
    // fetch_add returns the old value, so the first call passes 0 to the script, the second 1, and
    // so on.
    int call = calls.fetch_add(1);
    auto batch = script_(call);
    // The data pointer is recorded under mu because collect runs on the loop's thread while the
    // test reads lastData. BatchIsMovedIntoTheQueueNotCopied compares it with the queued batch's
    // pointer.
    if (batch) {
      std::lock_guard lock(mu);
      lastData = batch->data();
    }
    return batch;
  }

  // Atomic because the loop's thread counts the calls while the test thread reads them after stop.
  std::atomic<int> calls{0};
  std::atomic<bool> startedBeforeFirstCollect{false};
  std::mutex mu;
  // Stays nullptr until the script returns a batch. Read and written only under mu.
  const TimeSeries* lastData = nullptr;

 private:
  std::function<std::optional<MetricBatch>(int)> script_;
};

// Builds n series named "m" with prefix "p_", host "h", no own labels and value v. Tests pass the
// call index as v, for example batchOf(1, call), so they can tell queued batches apart.
MetricBatch batchOf(int n, double v = 0) {
  SeriesBuilder b("p_", "h");
  MetricBatch batch;
  for (int i = 0; i < n; ++i) batch.push_back(b.createMetric("m", {}, v));
  return batch;
}

// The fields run as start, stop, collected, empty, sent and full texts, in that order. The tests
// match on these strings, not on any real message.
const CollectorTexts kStandard{"Start text", "Stop text", "Collected text",
                               "Empty text", "Sent text", "Full text"};
// Leaving the collected and empty texts out gives the short form.
// ShortFormOffersEvenAnEmptyBatchAndLogsOnlyTheHandOff shows that it logs only the hand-off and
// offers even an empty batch to the sink.
const CollectorTexts kShort{"Start text", "Stop text", {}, {}, "Sent text", "Full text"};

// Members are destroyed in reverse order, so the collector goes before queue and log, and the sink
// outlives every hand-off.
struct Loop {
  TestLog log;
  test::QueueSink queue;
  // Not owning: the collector owns the source, so the pointer is valid only while collector lives.
  ScriptedSource* source = nullptr;
  std::unique_ptr<PeriodicCollector> collector;

  // `capacity`: batches the sink takes before it refuses.
  Loop(CollectorTexts texts, std::function<std::optional<MetricBatch>(int)> script,
       Duration interval = 1h, std::size_t capacity = 100)
      : queue(capacity) {
    // The raw pointer is taken before ownership moves into the collector, because owned is empty
    // after the move.
    auto owned = std::make_unique<ScriptedSource>(std::move(script));
    source = owned.get();
    CollectorEnv env = test::testEnv(log);
    // The default of one hour means that in start-based tests only the collection at start can
    // arrive within a test's wait.
    env.interval = interval;
    collector = std::make_unique<PeriodicCollector>(std::move(owned), texts, env);
    // The sink must be set before any collection, or a step would have nowhere to hand its batch.
    collector->setSink(&queue);
  }

  // (level, message, count field) of every entry, in order.
  std::vector<std::tuple<LogLevel, std::string, std::string>> entries() const {
    std::vector<std::tuple<LogLevel, std::string, std::string>> out;
    for (const auto& e : log.sink.entries()) {
      // Entries without a count field read as "-", so expectations can list every entry with the
      // same three-part shape.
      out.emplace_back(e.level, e.message, e.field("count").value_or("-"));
    }
    return out;
  }
};

using Entries = std::vector<std::tuple<LogLevel, std::string, std::string>>;

// Each case builds one series and checks that own labels sit between __name__ and instance/job,
// and that the name is prefix plus metric name. An empty host name becomes the instance "unknown".
TEST(SeriesBuilder, LabelsInOrderPrefixAndHostFallback) {
  struct Case {
    const char* name;
    std::string prefix;
    std::string host;
    std::vector<LabelRef> own;
    std::string wantName;
    std::string wantInstance;
  };
  const Case cases[] = {
      {"no own labels", "halvern_", "web1", {}, "halvern_cpu_seconds_total", "web1"},
      {"two own labels",
       "halvern_",
       "web1",
       {{"cpu", "0"}, {"mode", "user"}},
       "halvern_cpu_seconds_total",
       "web1"},
      {"empty prefix gives the bare name", "", "web1", {}, "cpu_seconds_total", "web1"},
      {"empty host name", "x_", "", {{"a", "b"}}, "x_cpu_seconds_total", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the fixed wall clock, every sample's timestamp is kFixedMillis.
    SeriesBuilder b(c.prefix, c.host, test::fixedWallTime);
    TimeSeries ts = b.createMetric("cpu_seconds_total", c.own, 2.5);
    std::set<std::string> own;
    for (const auto& l : c.own) own.insert(std::string(l.name));
    test::expectShape(ts, own, c.wantInstance);
    // labels[0] is __name__, for example "halvern_" + "cpu_seconds_total". With an empty prefix it
    // is the bare name.
    EXPECT_EQ(ts.labels[0].value, c.wantName);
    for (const auto& l : c.own) EXPECT_EQ(test::label(ts, std::string(l.name)), l.value);
    EXPECT_EQ(ts.samples[0], (Sample{2.5, test::kFixedMillis}));
  }
}

TEST(SeriesBuilder, EverySeriesReadsTheClockAndTruncatesToMilliseconds) {
  // This is 1'700'000'000'123 ms plus 999'999 ns. Truncation gives ...123, where rounding would
  // give ...124.
  std::int64_t ns = 1'700'000'000'123'999'999;
  // The clock advances 1 ms per call, so the second series reads ...124'999'999 ns and truncates
  // to ...124. Equal timestamps would mean the clock was read only once.
  SeriesBuilder b("", "h", [&ns] {
    auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns));
    ns += 1'000'000;
    return t;
  });
  EXPECT_EQ(b.createMetric("a", {}, 1).samples[0].timestamp, 1'700'000'000'123);
  EXPECT_EQ(b.createMetric("a", {}, 1).samples[0].timestamp, 1'700'000'000'124);
}

// The standard form logs the start, then the collected count, then either the sent count or an
// Empty warning. A nullopt batch stops after the start entry. queued is the number of batches
// expected in the sink.
TEST(CollectionStep, StandardFormLogsAroundTheBatchAndNeverSendsAnEmptyOne) {
  struct Case {
    const char* name;
    std::optional<MetricBatch> batch;
    Entries want;
    std::size_t queued;
  };
  const Case cases[] = {
      {"three series",
       batchOf(3),
       {{LogLevel::Debug, "Start text", "-"},
        {LogLevel::Debug, "Collected text", "3"},
        {LogLevel::Debug, "Sent text", "3"}},
       1},
      {"empty batch",
       MetricBatch{},
       {{LogLevel::Debug, "Start text", "-"},
        {LogLevel::Debug, "Collected text", "0"},
        {LogLevel::Warn, "Empty text", "-"}},
       0},
      {"collection gave up", std::nullopt, {{LogLevel::Debug, "Start text", "-"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script returns a copy of c.batch on each call. The Loop is rebuilt per case, so neither
    // log nor queue carries over.
    Loop loop(kStandard, [&](int) { return c.batch; });
    // Called directly, without start, the step logs its start text at Debug. The Loop test sees
    // the first Start entry at Info after start.
    loop.collector->collectAndSend();
    EXPECT_EQ(loop.entries(), c.want);
    EXPECT_EQ(loop.queue.size(), c.queued);
  }
}

TEST(CollectionStep, ShortFormOffersEvenAnEmptyBatchAndLogsOnlyTheHandOff) {
  // Capacity 1: the first empty batch is accepted and logged as Sent with count 0. The second is
  // refused with a Full warning. No start or collected entry appears.
  Loop loop(
      kShort, [](int) { return MetricBatch{}; }, 1h, 1);
  loop.collector->collectAndSend();
  loop.collector->collectAndSend();
  EXPECT_EQ(loop.entries(),
            (Entries{{LogLevel::Debug, "Sent text", "0"}, {LogLevel::Warn, "Full text", "-"}}));
  auto queued = loop.queue.tryPop();
  ASSERT_TRUE(queued.has_value());
  // The one queued batch is the empty one from the first step.
  EXPECT_TRUE(queued->empty());
}

TEST(CollectionStep, FullQueueDropsNewBatchesAndKeepsTheQueuedOnes) {
  // Capacity 2 and four steps: values 0 and 1 are queued, steps 2 and 3 are refused with two Warn
  // entries, and the oldest batches stay instead of being evicted.
  Loop loop(
      kStandard, [](int call) { return batchOf(1, call); }, 1h, 2);
  for (int i = 0; i < 4; ++i) loop.collector->collectAndSend();
  EXPECT_EQ(loop.log.sink.count("Sent text"), 2u);
  auto full = loop.log.sink.withMessage("Full text");
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0].level, LogLevel::Warn);
  ASSERT_EQ(loop.queue.size(), 2u);
  EXPECT_EQ(loop.queue.tryPop()->at(0).samples[0].value, 0);
  EXPECT_EQ(loop.queue.tryPop()->at(0).samples[0].value, 1);
}

TEST(CollectionStep, BatchIsMovedIntoTheQueueNotCopied) {
  // Fifty series make the batch large enough that a copy would have its own storage. An equal data
  // pointer therefore shows the vector was moved.
  Loop loop(kStandard, [](int) { return batchOf(50); });
  loop.collector->collectAndSend();
  auto queued = loop.queue.tryPop();
  ASSERT_TRUE(queued.has_value());
  // lastData was written under mu on the loop's thread.
  std::lock_guard lock(loop.source->mu);
  EXPECT_EQ(queued->data(), loop.source->lastData);
}

TEST(Loop, FirstBatchAtStartNotOneIntervalLaterAndStopEndsTheTask) {
  // Only the at-start collection fits in the ten-second wait. calls equal to 1 after stop
  // therefore shows that no tick ran later.
  Loop loop(
      kStandard, [](int) { return batchOf(1); }, 1h);
  loop.collector->start();
  auto first = loop.queue.popFor(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(loop.source->startedBeforeFirstCollect);
  auto starts = loop.log.sink.withMessage("Start text");
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0].level, LogLevel::Info);

  loop.collector->stop();
  // stop does not block until the task ends, so the test waits for the Stop text before it reads
  // calls.
  ASSERT_TRUE(loop.log.sink.waitFor("Stop text"));
  EXPECT_EQ(loop.log.sink.withMessage("Stop text")[0].level, LogLevel::Info);
  EXPECT_EQ(loop.source->calls.load(), 1);
}

TEST(Loop, CollectsAgainAtEveryTick) {
  Loop loop(
      kStandard, [](int call) { return batchOf(1, call); }, 20ms);
  loop.collector->start();
  for (int i = 0; i < 4; ++i) {
    auto batch = loop.queue.popFor(10s);
    ASSERT_TRUE(batch.has_value()) << "tick " << i;
    EXPECT_EQ(batch->at(0).samples[0].value, i);
  }
  loop.collector->stop();
  EXPECT_TRUE(loop.log.sink.waitFor("Stop text"));
}

TEST(Loop, APhaseShiftsEveryTickButTheFirst) {
  TestLog log;
  auto owned = std::make_unique<ScriptedSource>([](int call) { return batchOf(1, call); });
  CollectorEnv env = test::testEnv(log);
  // Interval 100 ms with phase 300 ms: the first batch is expected at once, and the next no
  // earlier than 100 + 300 = 400 ms after start.
  env.interval = 100ms;
  env.phase = 300ms;
  // The queue is declared before the collector so that it outlives every hand-off.
  test::QueueSink queue;
  PeriodicCollector collector(std::move(owned), kStandard, env);
  collector.setSink(&queue);
  const auto start = std::chrono::steady_clock::now();
  collector.start();
  ASSERT_TRUE(queue.popFor(10s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms) << "the first collection is at once";
  ASSERT_TRUE(queue.popFor(10s).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  collector.stop();
}

TEST(Loop, StopDuringASlowStepLetsTheStepFinishItsHandOff) {
  // entered tells the test that collect has begun. release holds collect there until stop has been
  // called.
  std::latch entered(1);
  std::latch release(1);
  Loop loop(kStandard, [&](int) {
    entered.count_down();
    release.wait();
    return batchOf(2);
  });
  loop.collector->start();
  entered.wait();
  // stop is called while the step is blocked inside collect. The test then expects that step's
  // batch to be queued and logged as Sent once.
  loop.collector->stop();
  release.count_down();
  ASSERT_TRUE(loop.log.sink.waitFor("Stop text"));
  EXPECT_EQ(loop.queue.size(), 1u);
  EXPECT_EQ(loop.log.sink.count("Sent text"), 1u);
}

TEST(Loop, AReplacementWithTheSameIntervalKeepsTheTicksOfTheOneItReplaces) {
  TestLog log;
  test::QueueSink queue;
  std::vector<ScriptedSource*> sources;
  // collectAtStart chooses whether a new collector collects as soon as it starts, or waits one
  // interval.
  auto make = [&](Duration interval, bool collectAtStart) {
    auto owned = std::make_unique<ScriptedSource>([](int) { return batchOf(1); });
    sources.push_back(owned.get());
    CollectorEnv env = test::testEnv(log);
    env.interval = interval;
    auto collector = std::make_unique<PeriodicCollector>(
        std::move(owned), kStandard, env, LoopOptions{.collectAtStart = collectAtStart});
    collector->setSink(&queue);
    return collector;
  };
  auto nextOf = [](PeriodicCollector& c) {
    // Reads nextCollection through testLoop().call, the same way reload runs continueSchedule and
    // stop.
    return test::testLoop().call([&] { return c.nextCollection(); });
  };
  // Replaces `current` as a reload does: the new one is told of the old, the old stops.
  auto reload = [&](std::unique_ptr<PeriodicCollector>& current,
                    std::unique_ptr<PeriodicCollector> next) {
    test::testLoop().call([&] {
      // The new collector reads the old one's schedule before the old one is stopped.
      next->continueSchedule(*current);
      current->stop();
    });
    current = std::move(next);
    current->start();
  };

  // The filesystem collector's form, the first collection one interval after the start: twenty
  // reloads in a row leave it where it was.
  auto fs = make(1h, false);
  // Without a collection at start, nextCollection holds the time one interval after start. Twenty
  // same-interval reloads must each leave that time unchanged.
  fs->start();
  const auto due = nextOf(*fs);
  ASSERT_TRUE(due.has_value());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    reload(fs, make(1h, false));
    EXPECT_EQ(nextOf(*fs), due);
  }

  // A collector that collects at its start still does at a reload, and its ticks stay.
  auto cpu = make(1h, true);
  // The popFor waits show that each reload still collects at its start, while nextCollection stays
  // at the old collector's due time.
  cpu->start();
  ASSERT_TRUE(queue.popFor(10s).has_value());
  const auto cpuDue = nextOf(*cpu);
  reload(cpu, make(1h, true));
  ASSERT_TRUE(queue.popFor(10s).has_value());
  EXPECT_EQ(nextOf(*cpu), cpuDue);

  // Another interval starts afresh.
  reload(cpu, make(2h, true));
  ASSERT_TRUE(queue.popFor(10s).has_value());
  EXPECT_EQ(sources.back()->calls.load(), 1);
  EXPECT_NE(nextOf(*cpu), cpuDue);
  fs->stop();
  cpu->stop();
}

}  // namespace
}  // namespace halvern
