#include "collector/budgeted_source.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "series_matchers.h"
#include "support/wait_queue.h"

namespace halvern {
namespace {

using test::TestLog;
using namespace std::chrono_literals;

constexpr auto kEventTimeout = 30s;  // only reached when the code under test is broken

// What a gated source reports, shared with the test: it outlives the source.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  int returned = 0;
  bool destroyed = false;

  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Waits until `pred` holds under the lock; false on timeout.
  bool waitUntil(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kEventTimeout, pred);
  }
};

// A collector whose collection blocks until the test opens its gate, as a read of a sysfs file
// behind a hung driver does. It uses its own members after the wait, so a source destroyed
// meanwhile shows under the address sanitizer.
class GatedSource final : public MetricSource {
 public:
  GatedSource(const CollectorEnv& env, std::shared_ptr<Gate> gate)
      : gate_(std::move(gate)), series_(env.seriesBuilder()) {}
  ~GatedSource() override {
    std::lock_guard lock(gate_->mu);
    gate_->destroyed = true;
    gate_->cv.notify_all();
  }

  std::optional<MetricBatch> collect() override {
    {
      std::unique_lock lock(gate_->mu);
      ++gate_->entered;
      gate_->cv.notify_all();
      gate_->cv.wait(lock, [&] { return gate_->open; });
    }
    MetricBatch batch;
    batch.push_back(series_.createMetric(name_, {}, 1));
    std::lock_guard lock(gate_->mu);
    ++gate_->returned;
    gate_->cv.notify_all();
    return batch;
  }

 private:
  std::shared_ptr<Gate> gate_;
  SeriesBuilder series_;
  std::string name_ = "gated_collections";
};

// Budget timers the test fires by hand.
struct FakeTimers {
  struct Timer {
    Duration delay;
    std::function<void()> fn;
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
  };
  std::vector<Timer> timers;  // touched on the test loop only

  void install(BudgetOptions& options) {
    options.startTimer = [this](Duration delay, std::function<void()> fn) {
      timers.push_back({delay, std::move(fn)});
      return std::function<void()>([c = timers.back().cancelled] { *c = true; });
    };
  }
  void fire(std::size_t i) {
    test::testLoop().call([&] {
      if (!*timers.at(i).cancelled) timers.at(i).fn();
    });
  }
};

const CollectorTexts kGatedTexts{.start = "Starting gated collection",
                                 .stop = "Stopping gated collection",
                                 .collected = "Collected gated metrics",
                                 .empty = "No gated metrics collected",
                                 .sent = "Sent gated metrics",
                                 .full = "Gated metrics dropped"};

using Outcomes = test::WaitQueue<std::optional<MetricBatch>>;

void collectOnLoop(BudgetedSource& source, Outcomes& outcomes) {
  test::testLoop().call([&] {
    source.collectAsync([&](std::optional<MetricBatch> b) { outcomes.tryPush(std::move(b)); });
  });
}

TEST(BudgetedSource, AHungCollectionHoldsNeitherTheSchedulerNorTheOtherCollectorsAndIsSkipped) {
  TestLog log;
  CollectorEnv env = test::testEnv(log);
  env.interval = 10s;
  env.name = "hwmon";
  auto gate = std::make_shared<Gate>();
  FakeTimers timers;
  BudgetOptions options;
  timers.install(options);
  auto slow =
      std::make_unique<BudgetedSource>(env, std::make_shared<GatedSource>(env, gate), options);
  Outcomes slowDone;

  // The scheduler only hands the collection over and goes on while it hangs.
  collectOnLoop(*slow, slowDone);
  ASSERT_TRUE(gate->waitUntil([&] { return gate->entered == 1; }));
  bool ran = false;
  test::testLoop().call([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(slowDone.size(), 0u);
  ASSERT_EQ(timers.timers.size(), 1u);
  EXPECT_EQ(timers.timers[0].delay, 9s) << "nine tenths of the interval";

  // Another wrapped collector ticking now is queued behind the hung one on the shared lane...
  env.name = "arp";
  auto otherGate = std::make_shared<Gate>();
  otherGate->release();
  BudgetOptions otherOptions;
  FakeTimers otherTimers;
  otherTimers.install(otherOptions);
  BudgetedSource other(env, std::make_shared<GatedSource>(env, otherGate), otherOptions);
  Outcomes otherDone;
  collectOnLoop(other, otherDone);

  // ...until the hung one outlasts its budget: skipped with one warning, and the lane goes on
  // without the thread it holds.
  timers.fire(0);
  std::optional<std::optional<MetricBatch>> outcome = slowDone.popFor(kEventTimeout);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::nullopt) << "a skipped collection sends nothing";
  std::optional<std::optional<MetricBatch>> otherOutcome = otherDone.popFor(kEventTimeout);
  ASSERT_TRUE(otherOutcome.has_value() && otherOutcome->has_value());
  EXPECT_EQ(test::metricNames(**otherOutcome),
            std::vector<std::string>{"halvern_gated_collections"});

  // The next tick finds it still hanging: skipped at once, no second thread, no second line.
  collectOnLoop(*slow, slowDone);
  outcome = slowDone.popFor(kEventTimeout);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_EQ(timers.timers.size(), 1u);
  const auto warned = log.sink.withMessage("Collection took longer than its budget, skipped");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, LogLevel::Warn);
  EXPECT_EQ(warned[0].field("collector"), "hwmon");
  EXPECT_EQ(warned[0].field("budget"), "9s");

  // The late batch is thrown away; the collection after it is sent.
  gate->release();
  ASSERT_TRUE(gate->waitUntil([&] { return gate->returned == 1; }));
  test::testLoop().call([] {});
  EXPECT_EQ(slowDone.size(), 0u);
  // The worker marks the job done just after collect() returns; until then a tick still skips.
  const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
  do {
    collectOnLoop(*slow, slowDone);
    outcome = slowDone.popFor(kEventTimeout);
    ASSERT_TRUE(outcome.has_value());
    if (!outcome->has_value()) std::this_thread::sleep_for(1ms);
  } while (!outcome->has_value() && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->size(), 1u);
  ASSERT_EQ(timers.timers.size(), 2u);
  EXPECT_TRUE(*timers.timers[1].cancelled) << "a collection in time stops its budget timer";
  test::testLoop().call([&] { slow.reset(); });
}

TEST(BudgetedSource, ACollectorDestroyedWhileItsCollectionHangsIsKeptUntilTheCollectionEnds) {
  TestLog log;
  CollectorEnv env = test::testEnv(log);
  env.interval = 10s;
  env.name = "disk";
  auto gate = std::make_shared<Gate>();
  test::QueueSink sink;
  {
    auto collector =
        withBudget(env, std::make_unique<PeriodicCollector>(
                            std::make_unique<GatedSource>(env, gate), kGatedTexts, env));
    ASSERT_NE(dynamic_cast<BudgetedSource*>(&collector->source()), nullptr);
    collector->setSink(&sink);
    collector->start();
    ASSERT_TRUE(gate->waitUntil([&] { return gate->entered == 1; }));
    collector->stop();
  }  // destroyed, on the test thread, while the worker is inside collect()
  EXPECT_FALSE(gate->destroyed) << "the collection under way still holds the source";

  gate->release();
  ASSERT_TRUE(gate->waitUntil([&] { return gate->destroyed; }));
  EXPECT_EQ(gate->returned, 1);
  test::testLoop().call([] {});
  EXPECT_EQ(sink.size(), 0u) << "nothing is handed on after the stop";
}

TEST(BudgetedSource, WithoutALoopCollectsAtOnce) {
  TestLog log;
  CollectorEnv env = test::testEnv(log);
  env.loop = nullptr;
  auto gate = std::make_shared<Gate>();
  gate->release();
  BudgetedSource source(env, std::make_shared<GatedSource>(env, gate));
  std::optional<MetricBatch> got;
  source.collectAsync([&](std::optional<MetricBatch> b) { got = std::move(b); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(source.collect()->size(), 1u);
}

TEST(SchedulerStall, TheLongestUnitOfWorkIsReportedOnceAndStartsAnew) {
  EventLoop loop;
  loop.takeLongestStall();
  loop.call([] {});
  loop.post([] {
    const auto until = std::chrono::steady_clock::now() + 3ms;
    while (std::chrono::steady_clock::now() < until) {
    }
  });
  loop.call([] {});
  const std::chrono::nanoseconds longest = loop.takeLongestStall();
  EXPECT_GE(longest, 3ms);
  EXPECT_LT(loop.takeLongestStall(), longest);
}

}  // namespace
}  // namespace halvern
