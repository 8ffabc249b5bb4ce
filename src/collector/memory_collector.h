// Memory and swap gauges from /proc/meminfo: the agent's eleven gauges in kilobytes, or in the
// node naming one gauge per key of the file in bytes.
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
  std::optional<MetricBatch> collect() override { return collectMemoryMetrics(); }

  // Halvern naming: up to eleven gauges in a fixed order; a series whose keys the file lacks is
  // left out. Node naming: one series per key in file order. Empty when /proc/meminfo cannot be
  // read or parsed.
  MetricBatch collectMemoryMetrics();

 private:
  MemoryCollector(const CollectorEnv& env, const procfs::ProcRoot& root);
  friend std::unique_ptr<MemoryCollector> NewMemoryMetricSource(const CollectorEnv& env);

  Logger& log_;
  SeriesBuilder series_;
  const procfs::ProcRoot root_;
  std::string text_;  // reused read buffer
  std::string stem_;  // reused name buffer
};

// The collector on its own; nullptr after logging "Failed to open procfs" when env.procRoot
// cannot be examined or is not a directory.
std::unique_ptr<MemoryCollector> NewMemoryMetricSource(const CollectorEnv& env);

// The node exporter's name of a /proc/meminfo key after "node_": "memory_" + the key without its
// colon, "(x)" written "_x", and "_bytes" for a key in kB ("Active(anon):" ->
// "memory_Active_anon_bytes", "HugePages_Total:" -> "memory_HugePages_Total"). Writes it to
// `out`; false when the key makes no valid metric name.
bool meminfoNodeStem(std::string_view key, bool kilobytes, std::string& out);

// The memory collector in its loop; nullptr when the proc root is unusable (already logged).
std::unique_ptr<PeriodicCollector> NewMemoryCollector(const CollectorEnv& env);

}  // namespace halvern
