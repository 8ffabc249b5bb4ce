#include "collector/periodic_collector.h"

#include <cassert>
#include <condition_variable>
#include <mutex>

#include "common/file_util.h"

namespace halvern {

SeriesBuilder CollectorEnv::seriesBuilder() const {
  return SeriesBuilder(prefix, hostname.empty() ? hostnameOrUnknown() : hostname, clock);
}

std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point lastTick,
                                               std::chrono::steady_clock::time_point now,
                                               Duration interval) {
  assert(interval > Duration::zero());
  auto tick = lastTick + interval;
  if (tick > now) return tick;
  return tick + ((now - tick) / interval) * interval;
}

PeriodicCollector::PeriodicCollector(std::unique_ptr<MetricSource> source, CollectorTexts texts,
                                     const CollectorEnv& env, LoopOptions options)
    : source_(std::move(source)),
      texts_(texts),
      interval_(env.interval),
      log_(*env.logger),
      options_(std::move(options)),
      queue_(std::make_shared<BatchQueue>(env.capacity)) {}

PeriodicCollector::~PeriodicCollector() {
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
}

void PeriodicCollector::Start() {
  log_.info(texts_.start);
  source_->onStart();
  loop_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void PeriodicCollector::Stop() { loop_.request_stop(); }

void PeriodicCollector::collectAndSend() {
  const bool standard = !texts_.collected.empty();
  if (standard) log_.debug(texts_.start);
  std::optional<MetricBatch> batch = source_->collect();
  if (!batch) return;
  const std::size_t count = batch->size();
  if (standard) log_.debug(texts_.collected, {{"count", count}});
  if (!texts_.empty.empty() && batch->empty()) {
    log_.warn(texts_.empty);
    return;
  }
  if (queue_->tryPush(*batch)) {
    log_.debug(texts_.sent, {{"count", count}});
  } else {
    log_.warn(texts_.full);
  }
}

void PeriodicCollector::run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto last = std::chrono::steady_clock::now();
  auto step = [&] {
    if (!options_.shouldCollect || options_.shouldCollect()) collectAndSend();
  };
  if (options_.collectAtStart) step();
  while (!stop.stop_requested()) {
    auto due = nextTick(last, std::chrono::steady_clock::now(), interval_);
    {
      std::unique_lock lock(mu);
      // Only a stop request ends this wait early; nothing else notifies the condition.
      cv.wait_until(lock, stop, due, [] { return false; });
    }
    if (stop.stop_requested()) break;
    last = due;
    step();
  }
  if (!texts_.stop.empty()) log_.info(texts_.stop);
}

}  // namespace halvern
