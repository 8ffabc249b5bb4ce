// Per CPU, the packets the network softirq handled and dropped, and the times it ran out of
// budget with work left, from <proc>/net/softnet_stat.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "collector/periodic_collector.h"
#include "collector/series_builder.h"
#include "common/logger.h"
#include "procfs/proc_root.h"

namespace halvern {

extern const CollectorTexts kSoftnetTexts;

class SoftnetCollector final : public MetricSource {
 public:
  explicit SoftnetCollector(const CollectorEnv& env);

  std::optional<MetricBatch> collect() override { return collectSoftnetMetrics(); }

  // softnet_{processed,dropped,times_squeezed}_total{cpu} for every CPU of the file; empty after
  // the error "Failed to get softnet statistics" when it cannot be read or parsed.
  MetricBatch collectSoftnetMetrics();

 private:
  Logger& log_;
  SeriesBuilder series_;
  const procfs::ProcRoot root_;
  std::string text_;  // reused read buffer
};

std::unique_ptr<PeriodicCollector> NewSoftnetCollector(const CollectorEnv& env);

}  // namespace halvern
