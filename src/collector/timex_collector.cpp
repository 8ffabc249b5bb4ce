/*
 * Reads the kernel clock's discipline with one read-only adjtimex call per collection and converts
 * its integer fields to seconds, ratios and hertz, one unlabelled series each. The call goes
 * through an injected function, so the same path serves the system call and a substitute.
 * NewTimexCollector makes one probing call first and starts no collector when it fails.
 */
#include "collector/timex_collector.h"

#include <cerrno>
#include <utility>

#include "collector/registry.h"
#include "common/error.h"

namespace halvern {

const CollectorTexts kTimexTexts{
    .start = "Starting timex metrics collection",
    .stop = "Stopping timex metrics collection",
    .collected = "Collected timex metrics",
    .empty = "No timex metrics collected",
    .sent = "Sent timex metrics to channel",
    .full = "Metrics channel full, dropping timex metrics",
};

namespace {

// The kernel's frequencies are parts per million with a 16-bit binary fraction (adjtimex(2),
// NOTES).
constexpr double kScaledPpm = 1e6 * 65536.0;
constexpr double kMicro = 1e6;
constexpr double kNano = 1e9;

// Reads the clock without changing it.
int readClock(const AdjtimexFunction& adjtimex, struct timex& tx) {
  // Zeroing the whole struct and setting modes to 0 makes the call a pure read; a leftover mode
  // bit would ask the kernel to change the clock.
  tx = {};
  tx.modes = 0;
  return adjtimex(tx);
}

}  // namespace

int systemAdjtimex(struct timex& tx) { return ::adjtimex(&tx); }

TimexCollector::TimexCollector(const CollectorEnv& env, AdjtimexFunction adjtimex)
    : log_(*env.logger), series_(env.seriesBuilder()), adjtimex_(std::move(adjtimex)) {}

std::optional<MetricBatch> TimexCollector::collect() {
  struct timex tx {};
  const int state = readClock(adjtimex_, tx);
  if (state < 0) {
    // errno is taken at once, before logging can overwrite it.
    const int err = errno;
    log_.error("Failed to get timex", {{"error", Error::fromErrno(err, "adjtimex", "")}});
    return std::nullopt;
  }
  // With STA_NANO set an offset of 1500 is 1.5 µs; without it, 1.5 ms.
  const double divisor = (tx.status & STA_NANO) != 0 ? kNano : kMicro;
  auto d = [](auto v) { return static_cast<double>(v); };
  MetricBatch batch;
  // Seventeen add calls follow, one per series.
  batch.reserve(17);
  auto add = [&](std::string_view stem, double value) {
    series_.add(batch, MetricName::both(stem), {}, value);
  };
  add("timex_sync_status", state == TIME_ERROR ? 0 : 1);
  add("timex_offset_seconds", d(tx.offset) / divisor);
  // freq is scaled ppm: 65536 means 1 ppm, giving a ratio of 1.000001.
  add("timex_frequency_adjustment_ratio", 1 + d(tx.freq) / kScaledPpm);
  add("timex_maxerror_seconds", d(tx.maxerror) / kMicro);
  add("timex_estimated_error_seconds", d(tx.esterror) / kMicro);
  add("timex_status", d(tx.status));
  add("timex_loop_time_constant", d(tx.constant));
  // tick is in microseconds: 10000 is sent as 0.01 s.
  add("timex_tick_seconds", d(tx.tick) / kMicro);
  add("timex_pps_frequency_hertz", d(tx.ppsfreq) / kScaledPpm);
  add("timex_pps_jitter_seconds", d(tx.jitter) / divisor);
  // The kernel's PPS interval as the power of two of its seconds, sent as it is.
  add("timex_pps_shift_seconds", d(tx.shift));
  add("timex_pps_stability_hertz", d(tx.stabil) / kScaledPpm);
  add("timex_pps_jitter_total", d(tx.jitcnt));
  add("timex_pps_calibration_total", d(tx.calcnt));
  add("timex_pps_error_total", d(tx.errcnt));
  add("timex_pps_stability_exceeded_total", d(tx.stbcnt));
  add("timex_tai_offset_seconds", d(tx.tai));
  return batch;
}

std::unique_ptr<PeriodicCollector> NewTimexCollector(const CollectorEnv& env,
                                                     AdjtimexFunction adjtimex) {
  struct timex tx {};
  // A refused probe means the collector is never built, instead of an error being logged at every
  // collection.
  if (readClock(adjtimex, tx) < 0) {
    const int err = errno;
    env.logger->info("Clock discipline not readable, timex collector not started",
                     {{"error", Error::fromErrno(err, "adjtimex", "")}});
    return nullptr;
  }
  return std::make_unique<PeriodicCollector>(
      std::make_unique<TimexCollector>(env, std::move(adjtimex)), kTimexTexts, env);
}

std::unique_ptr<PeriodicCollector> buildTimexCollector(const CollectorEnv& env,
                                                       const TimexConfig& config) {
  if (!config.Enabled) {
    env.logger->warn("Timex collector is disabled in configuration");
    return nullptr;
  }
  return NewTimexCollector(env);
}

}  // namespace halvern
