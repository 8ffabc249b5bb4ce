// The one loop every collector runs: collect at once (or after one interval), then at every
// tick; offer each batch to the collector's bounded queue without blocking.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "collector/collector_interface.h"
#include "collector/series_builder.h"
#include "common/duration.h"
#include "common/logger.h"

namespace halvern {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// What every collector is built from; keeps constructors to one or two parameters.
struct CollectorEnv {
  Duration interval = std::chrono::seconds(30);
  std::size_t capacity = 100;
  Logger* logger = nullptr;
  std::string prefix = "halvern_";
  std::string hostname;                // empty: ask the operating system
  std::string procRoot = "/proc";
  std::string sysRoot = "/sys";
  WallClock clock;                     // empty: the system clock
  MonotonicClock monotonic;            // empty: the steady clock (for elapsed times)

  SeriesBuilder seriesBuilder() const;
};

// What each collector implements: build one batch now; never sends.
class MetricSource {
 public:
  virtual ~MetricSource() = default;
  // Runs inside Start, before the loop's task begins.
  virtual void onStart() {}
  // The batch of one collection; std::nullopt when the collection failed and has already
  // logged why (nothing further is logged or sent).
  virtual std::optional<MetricBatch> collect() = 0;
};

// The texts of one collector. An empty `collected`/`empty` text selects the short form: no
// debug line before and after collecting, and an empty batch is still offered.
struct CollectorTexts {
  std::string_view start;      // info at Start; debug at every standard step
  std::string_view stop;       // info when the task ends (empty: nothing)
  std::string_view collected;  // debug with count
  std::string_view empty;      // warn, nothing sent
  std::string_view sent;       // debug with count
  std::string_view full;       // warn, batch dropped
};

struct LoopOptions {
  bool collectAtStart = true;
  // Consulted at every tick; a false answer lets the tick pass without collecting.
  std::function<bool()> shouldCollect;
};

// Ticks lie on start + k*interval. The next one is the first after `lastTick` that is not yet
// due; ticks that fell during a slow step collapse into one that is due at once (the latest of
// them), so a slow step never causes a burst of catch-up steps. `interval` must be positive.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point lastTick,
                                               std::chrono::steady_clock::time_point now,
                                               Duration interval);

class PeriodicCollector : public CollectorInterface {
 public:
  PeriodicCollector(std::unique_ptr<MetricSource> source, CollectorTexts texts,
                    const CollectorEnv& env, LoopOptions options = {});
  ~PeriodicCollector() override;

  std::shared_ptr<BatchQueue> GetMetricsChannel() override { return queue_; }
  void Start() override;
  void Stop() override;

  // One collection step with its hand-off and log lines.
  void collectAndSend();
  MetricSource& source() { return *source_; }

 private:
  void run(std::stop_token stop);

  std::unique_ptr<MetricSource> source_;
  CollectorTexts texts_;
  Duration interval_;
  Logger& log_;
  LoopOptions options_;
  std::shared_ptr<BatchQueue> queue_;
  std::jthread loop_;  // last member: stopped and joined before the rest goes
};

}  // namespace halvern
