// A collection whose work grows with input the agent does not control (the neighbour table of a
// router, thousands of interfaces or disks, a sysfs file behind a driver that hangs) runs off the
// scheduler, within a time budget, so that no such collector can hold the other collectors and
// the sending.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/periodic_collector.h"
#include "common/duration.h"
#include "common/repeat_filter.h"

namespace halvern {

// Calls `fn` on the scheduler once `delay` has passed, unless the returned function is called
// first.
using BudgetTimer = std::function<std::function<void()>(Duration delay, std::function<void()> fn)>;
// A BudgetTimer on `loop`'s own timers.
BudgetTimer loopTimer(EventLoop& loop);
// Nine tenths of the interval, so that a skipped collection is reported before the next tick.
Duration defaultBudget(Duration interval);

struct BudgetOptions {
  // How long one collection may take; past it the collection is skipped. Zero: nine tenths of
  // the interval, so that a skip is reported before the next tick.
  Duration budget = Duration::zero();
  // The skip warning of one collector is written once per this span.
  Duration warnEvery = std::chrono::hours(1);
  // Runs a collection off the scheduler. Empty: the process-wide collection lane (below).
  std::function<void(std::function<void()>)> runBlocking = {};
  // The budget's timer. Empty: loopTimer() on the collector's loop.
  BudgetTimer startTimer = {};
};

// Wraps a source whose collect() is synchronous. collect() still runs the source at once on the
// calling thread (one-shot runs); collectAsync() runs it on the worker and hands the batch back
// on the scheduler. A collection that outlasts its budget, or that would start while the last
// one still runs, is skipped: `done` gets std::nullopt and one warning "Collection took longer
// than its budget, skipped" names the collector and the budget (under the repeat filter). The
// wrapped source is shared with the collection under way, so a collector that is stopped and
// destroyed meanwhile stays whole until its collect() returns; it is then destroyed on the
// worker.
class BudgetedSource final : public MetricSource {
 public:
  BudgetedSource(const CollectorEnv& env, std::shared_ptr<MetricSource> inner,
                 BudgetOptions options = {});
  ~BudgetedSource() override;
  BudgetedSource(const BudgetedSource&) = delete;
  BudgetedSource& operator=(const BudgetedSource&) = delete;

  void onStart() override { inner_->onStart(); }
  std::optional<MetricBatch> collect() override { return inner_->collect(); }
  void collectAsync(Done done) override;
  // Gives up the collection under way: `done` is not called once this returns.
  void cancel() override;

  MetricSource& inner() { return *inner_; }
  Duration budget() const { return options_.budget; }

  struct Job;

 private:
  void skip();
  void overBudget(const std::shared_ptr<Job>& job);

  std::shared_ptr<MetricSource> inner_;
  RepeatFilter warn_;
  const std::string name_;
  BudgetOptions options_;
  const bool onLane_;  // runs on the process-wide collection lane
  EventLoop* const loop_;
  std::shared_ptr<Job> job_;  // the last collection handed to the worker; scheduler only
};

// Wraps the source of `collector` (before it starts) in a BudgetedSource; null stays null.
std::unique_ptr<PeriodicCollector> withBudget(const CollectorEnv& env,
                                              std::unique_ptr<PeriodicCollector> collector,
                                              BudgetOptions options = {});

// Runs collections one after another on the kernel-call worker: the collectors that tick
// together take one thread between them, not one each, and their batches go back to the
// scheduler together once the queue is empty, so that it wakes once for them all. A collection
// that hangs would hold the ones queued behind it, so when one goes over its budget the lane
// hands back what is done, stops counting on the thread it holds and starts another for what is
// queued and what comes.
class CollectionLane {
 public:
  // What a task runs off the scheduler; it returns what hands its outcome back (may be empty).
  using Task = std::function<std::function<void()>()>;

  // The process-wide lane; like the worker it serves, never destroyed.
  static CollectionLane& instance();
  CollectionLane() = default;
  CollectionLane(const CollectionLane&) = delete;
  CollectionLane& operator=(const CollectionLane&) = delete;

  // Queues `task`; it runs after those queued before it, unless a collection ahead of it hangs.
  void post(Task task);
  // A collection of this lane outlasted its budget: the threads now running may be stuck.
  void unstick();

  // Where a drainer (a loop taking queued tasks) runs; empty: the kernel-call worker. For tests.
  void setRunThread(std::function<void(std::function<void()>)> runThread) {
    runThread_ = std::move(runThread);
  }

 private:
  void drain(unsigned generation);
  void startDrainer();  // mu_ held

  std::mutex mu_;
  std::deque<Task> tasks_;
  std::vector<std::function<void()>> handBacks_;  // of tasks done, not yet handed back
  unsigned active_ = 0;                           // drainers counted on to take what is queued
  unsigned generation_ = 0;  // drainers of an earlier generation are no longer counted on
  std::function<void(std::function<void()>)> runThread_;
};

}  // namespace halvern
