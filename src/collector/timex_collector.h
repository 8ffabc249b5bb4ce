// The kernel clock's discipline as adjtimex(2) reports it: offset, frequency adjustment, error
// bounds, synchronisation state, tick, TAI offset, loop time constant and the pulse-per-second
// figures.
#pragma once

#include <sys/timex.h>

#include <functional>
#include <memory>
#include <optional>

#include "collector/periodic_collector.h"
#include "collector/series_builder.h"
#include "common/logger.h"

namespace halvern {

extern const CollectorTexts kTimexTexts;

// adjtimex(2) as the collector calls it, with `tx` zeroed (modes 0: only read): the clock state
// (TIME_OK ... TIME_ERROR) with `tx` filled in, or -1 with errno set.
using AdjtimexFunction = std::function<int(struct timex& tx)>;
int systemAdjtimex(struct timex& tx);

class TimexCollector final : public MetricSource {
 public:
  explicit TimexCollector(const CollectorEnv& env, AdjtimexFunction adjtimex = systemAdjtimex);

  // timex_sync_status (0 when the state is TIME_ERROR, else 1), timex_offset_seconds,
  // timex_frequency_adjustment_ratio, timex_maxerror_seconds, timex_estimated_error_seconds,
  // timex_status, timex_loop_time_constant, timex_tick_seconds, timex_pps_frequency_hertz,
  // timex_pps_jitter_seconds, timex_pps_shift_seconds, timex_pps_stability_hertz,
  // timex_pps_{jitter,calibration,error,stability_exceeded}_total, timex_tai_offset_seconds.
  // Offset and PPS jitter are in nanoseconds when STA_NANO is set, else in microseconds.
  // Nothing after the error "Failed to get timex" when the call fails.
  std::optional<MetricBatch> collect() override;

 private:
  Logger& log_;
  SeriesBuilder series_;
  AdjtimexFunction adjtimex_;
};

// The timex collector in its loop, or nullptr (after an info line saying why) when the call is
// refused (a sandbox that forbids it).
std::unique_ptr<PeriodicCollector> NewTimexCollector(const CollectorEnv& env,
                                                     AdjtimexFunction adjtimex = systemAdjtimex);

}  // namespace halvern
