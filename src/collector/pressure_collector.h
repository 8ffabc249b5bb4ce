// Pressure stall times from <proc>/pressure/{cpu,io,memory}: how long tasks waited for a CPU,
// for I/O and for memory, as counters in seconds.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "collector/periodic_collector.h"
#include "collector/series_builder.h"
#include "common/logger.h"
#include "procfs/proc_root.h"

namespace halvern {

extern const CollectorTexts kPressureTexts;

// Every file is read on its own: one that fails is logged ("Failed to get pressure stall
// information", with the fields `resource` and `error`) and leaves only its own series out.
class PressureCollector final : public MetricSource {
 public:
  explicit PressureCollector(const CollectorEnv& env);

  std::optional<MetricBatch> collect() override { return collectPressureMetrics(); }

  // Up to five series: cpu waiting; io waiting and stalled; memory waiting and stalled.
  MetricBatch collectPressureMetrics();

 private:
  Logger& log_;
  SeriesBuilder series_;
  const procfs::ProcRoot root_;
  std::string text_;  // reused read buffer
};

// The pressure collector in its loop, or nullptr (after an info line saying why) when the kernel
// has no pressure stall information: <procRoot>/pressure is absent, or its files cannot be read
// (a kernel booted with psi=0 has the directory but refuses the reads).
std::unique_ptr<PeriodicCollector> NewPressureCollector(const CollectorEnv& env);

}  // namespace halvern
