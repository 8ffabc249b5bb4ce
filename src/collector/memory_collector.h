// Memory and swap gauges in kilobytes, from /proc/meminfo.
#pragma once

#include <memory>
#include <string>

#include "collector/periodic_collector.h"
#include "procfs/meminfo.h"
#include "procfs/proc_root.h"

namespace halvern {

extern const CollectorTexts kMemoryTexts;

class MemoryCollector final : public MetricSource {
 public:
  // nullptr after logging "Failed to open procfs" when env.procRoot cannot be examined or is
  // not a directory.
  static std::unique_ptr<MemoryCollector> create(const CollectorEnv& env);

  std::optional<MetricBatch> collect() override { return collectMemoryMetrics(); }

  // Up to eleven gauges in a fixed order; a series whose keys the file lacks is left out. Empty
  // when /proc/meminfo cannot be read or parsed.
  MetricBatch collectMemoryMetrics();

 private:
  MemoryCollector(const CollectorEnv& env, const procfs::ProcRoot& root);

  Logger& log_;
  SeriesBuilder series_;
  const procfs::ProcRoot root_;
  std::string text_;  // reused read buffer
};

// The memory collector in its loop; nullptr when the proc root is unusable (already logged).
std::unique_ptr<PeriodicCollector> NewMemoryCollector(const CollectorEnv& env);

}  // namespace halvern
