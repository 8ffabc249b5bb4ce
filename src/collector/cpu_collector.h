// Per-CPU time spent in each of eight modes, from /proc/stat, as "cpu_seconds_total", the time
// in guests, and the kernel's activity counters of the same file (context switches, interrupts,
// forks, running and blocked processes); and, where the processors count them, how often each
// core and package was throttled for heat.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collector/periodic_collector.h"
#include "procfs/proc_root.h"
#include "procfs/stat.h"

namespace halvern {

extern const CollectorTexts kCPUTexts;

// Logged at debug level when a CPU's idle time falls by more than the threshold: the kernel
// restarts a CPU's counters when the CPU is taken offline and back.
inline constexpr double kCPUHotplugThreshold = 3.0;
extern const std::string kCPUHotplugMessage;

class CPUCollector final : public MetricSource {
 public:
  std::optional<MetricBatch> collect() override { return collectCPUStatMetrics(); }

  // One batch: 8 + 2 series per CPU ever seen, then one per counter line the file has, then
  // cpu_package_throttles_total{package} and cpu_core_throttles_total{core, package} where the
  // host has thermal throttle counters; empty when /proc/stat cannot be read or parsed.
  MetricBatch collectCPUStatMetrics();
  // Stores the figures of one reading; CPUs missing from it keep their last figures.
  void updateCPUStats(const std::vector<std::pair<std::int64_t, procfs::CPUStat>>& reading);

 private:
  CPUCollector(const CollectorEnv& env, const procfs::ProcRoot& root);
  void addThrottles(MetricBatch& batch);
  friend std::unique_ptr<CPUCollector> NewCPUMetricSource(const CollectorEnv& env);

  Logger& log_;
  SeriesBuilder series_;
  const procfs::ProcRoot root_;
  const procfs::ProcRoot sys_;
  // Whether the CPUs have thermal throttle counters (decided once: virtual machines have none,
  // and looking for them on every collection would cost a failed open per CPU).
  const bool throttles_;
  std::string text_;     // reused read buffer
  std::string sysText_;  // the same for the throttle counters
  // Touched only by the collection, which runs on one thread at a time.
  std::map<std::int64_t, procfs::CPUStat> cpuStats_;
};

// The collector on its own; nullptr after logging "Failed to open procfs" when env.procRoot
// cannot be examined or is not a directory.
std::unique_ptr<CPUCollector> NewCPUMetricSource(const CollectorEnv& env);

// The CPU collector in its loop; nullptr when the proc root is unusable (already logged).
std::unique_ptr<PeriodicCollector> NewCPUCollector(const CollectorEnv& env);

}  // namespace halvern
