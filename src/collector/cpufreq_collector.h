// CPU frequencies from <sys>/devices/system/cpu/cpu<N>/cpufreq, as the node exporter names them.
// A host without frequency scaling (most virtual machines) has no such series.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "collector/periodic_collector.h"
#include "procfs/proc_root.h"

namespace halvern {

extern const CollectorTexts kCpufreqTexts;

class CpufreqCollector final : public MetricSource {
 public:
  explicit CpufreqCollector(const CollectorEnv& env);

  std::optional<MetricBatch> collect() override { return collectCpufreqMetrics(); }

  // Per CPU in number order, one series in hertz per readable frequency file (the hardware's
  // current, minimum and maximum, the governor's current, minimum and maximum).
  MetricBatch collectCpufreqMetrics();

 private:
  SeriesBuilder series_;
  const std::string cpuDir_;  // <sys>/devices/system/cpu
  const procfs::ProcRoot sys_;
  std::string text_;  // reused read buffer
};

std::unique_ptr<PeriodicCollector> NewCpufreqCollector(const CollectorEnv& env);

}  // namespace halvern
