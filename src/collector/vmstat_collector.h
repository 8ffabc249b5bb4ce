// Virtual-memory event counters from <proc>/vmstat, the node exporter's default set: page faults,
// major page faults, pages paged and swapped in and out, and processes killed by the OOM killer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "collector/periodic_collector.h"
#include "collector/series_builder.h"
#include "common/logger.h"
#include "procfs/proc_root.h"

namespace halvern {

extern const CollectorTexts kVmstatTexts;

class VmstatCollector final : public MetricSource {
 public:
  explicit VmstatCollector(const CollectorEnv& env);

  std::optional<MetricBatch> collect() override { return collectVmstatMetrics(); }

  // One series per counter of the default set the file has, in file order (a kernel without
  // swap or without the OOM killer's counter lacks some); empty after the error "Failed to get
  // vmstat" when the file cannot be read or parsed.
  MetricBatch collectVmstatMetrics();

 private:
  Logger& log_;
  SeriesBuilder series_;
  const procfs::ProcRoot root_;
  std::string text_;  // reused read buffer
};

std::unique_ptr<PeriodicCollector> NewVmstatCollector(const CollectorEnv& env);

}  // namespace halvern
