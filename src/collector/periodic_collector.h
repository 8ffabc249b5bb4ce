// The one loop every collector runs, as a unit of work on the agent's scheduler: collect at once
// (or one interval after the start), then at every tick; hand each batch on without blocking.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector/series_builder.h"
#include "common/agent_stats.h"
#include "common/duration.h"
#include "common/event_loop.h"
#include "common/logger.h"
#include "common/schedule.h"

namespace halvern {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// What every collector is built from; keeps constructors to one or two parameters.
struct CollectorEnv {
  Duration interval = std::chrono::seconds(30);
  std::size_t capacity = 100;
  Logger* logger = nullptr;
  std::string prefix = "halvern_";
  // The names, labels and units of the host series (the configuration's metrics_naming).
  MetricsNaming naming = MetricsNaming::kHalvern;
  std::string hostname;  // empty: ask the operating system
  std::string procRoot = "/proc";
  std::string sysRoot = "/sys";
  // udev's run-time directory, whose data/ holds its records of the devices ("/run/udev" from
  // the configuration); empty: no records are read.
  std::string udevRoot;
  // The host's root file system as the agent sees it; mount points are reported relative to it.
  std::string rootPath = "/";
  // The proc root of the agent's own process figures (<root>/self); empty: procRoot.
  std::string selfProcRoot;
  WallClock clock;            // empty: the system clock
  MonotonicClock monotonic;   // empty: the steady clock (for elapsed times)
  EventLoop* loop = nullptr;  // the scheduler the collector runs on (Start needs it)
  // Shifts every tick after the first by this much, so that machines started together do not
  // collect and send at the same instant.
  Duration phase = Duration::zero();
  // Where the collector's durations and failures are counted, under its name (none: nowhere).
  AgentStats* stats = nullptr;
  std::string name;
  // The configuration's own labels: a collector label of the same name gives way to them
  // (seriesBuilder() sends it as "exported_<name>").
  std::map<std::string, std::string> staticLabels;

  SeriesBuilder seriesBuilder() const;
};

// What each collector implements: build one batch now; never sends.
class MetricSource {
 public:
  using Done = std::function<void(std::optional<MetricBatch>)>;

  virtual ~MetricSource() = default;
  // Runs inside start, before the first collection.
  virtual void onStart() {}
  // The batch of one collection; std::nullopt when the collection failed and has already
  // logged why (nothing further is logged or sent).
  virtual std::optional<MetricBatch> collect() = 0;
  // For a source that must wait for something that may hang (statfs of a dead server): starts
  // the collection and calls `done` on the scheduler once it is complete. The default collects
  // at once.
  virtual void collectAsync(Done done) { done(collect()); }
  // The collector stops: give up whatever an asynchronous collection waits for.
  virtual void cancel() {}
};

// Where a collector hands its batches. Called on the scheduler.
class BatchSink {
 public:
  virtual ~BatchSink() = default;
  // Takes the batch (moving from it), or refuses it when this collector's bound of batches
  // waiting to be sent is reached; the collector then drops it with its warning.
  virtual bool offer(MetricBatch& batch) = 0;
};

// The texts of one collector. An empty `collected`/`empty` text selects the short form: no
// debug line before and after collecting, and an empty batch is still offered.
struct CollectorTexts {
  std::string_view start;      // info at start; debug at every standard step
  std::string_view stop;       // info when the collector stops (empty: nothing)
  std::string_view collected;  // debug with count
  std::string_view empty;      // warn, nothing sent
  std::string_view sent;       // debug with count
  std::string_view full;       // warn, batch dropped
};

struct LoopOptions {
  bool collectAtStart = true;
};

class PeriodicCollector {
 public:
  PeriodicCollector(std::unique_ptr<MetricSource> source, CollectorTexts texts,
                    const CollectorEnv& env, LoopOptions options = {});
  // Stops the collector if it runs. Safe on any thread; on the scheduler it never waits.
  virtual ~PeriodicCollector();
  PeriodicCollector(const PeriodicCollector&) = delete;
  PeriodicCollector& operator=(const PeriodicCollector&) = delete;

  // Where batches go from now on; set before start, on the thread that will call start. Until
  // one is set, every batch is taken and dropped (a collector built only to be looked at).
  void setSink(BatchSink* sink);
  // Batches of this collector that may wait to be sent (env.capacity, or the collector's own
  // bound); the sink enforces it.
  std::size_t capacity() const;
  // Logs the start text, runs the source's onStart and schedules the collections on the loop.
  void start();
  // Only signals: the stop text is logged and no collection starts once the loop has seen it.
  void stop();

  // One collection step with its hand-off and log lines, on the calling thread; for sources
  // whose collection does not wait (tests, one-shot runs).
  void collectAndSend();
  // When the last collection step ended (the epoch of the steady clock before the first).
  std::chrono::steady_clock::time_point lastCompleted() const;

  // Before start, on the loop: take over the ticks of `previous`, the collector this one
  // replaces at a reload, when both have the same interval and phase and `previous` has begun.
  // Its ticks then go on where `previous`'s would have (at once when one fell meanwhile), so a
  // reload never puts a collection off; a collector that collects at its start still does, so
  // that a new configuration shows at once. Otherwise nothing changes.
  void continueSchedule(const PeriodicCollector& previous);
  // On the loop: when the next collection is due (std::nullopt before the loop has begun or
  // after the stop).
  std::optional<std::chrono::steady_clock::time_point> nextCollection() const;
  const CollectorTexts& texts() const;
  MetricSource& source();
  // Before start: replaces the source with what `wrap` makes of it (a decorator around it).
  void wrapSource(
      const std::function<std::unique_ptr<MetricSource>(std::unique_ptr<MetricSource>)>& wrap);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halvern
