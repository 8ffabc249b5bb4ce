// The collectors the agent knows, in the order they start. Each collector's file supplies its
// factory; the manager walks this list and never names a collector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/periodic_collector.h"
#include "common/agent_stats.h"
#include "config/config.h"

namespace halvern {

// What the cache holds now, as the status collector reports it.
struct CacheLevel {
  std::size_t series = 0;
  std::uint64_t bytes = 0;
};

// What a factory needs beyond the collector environment.
struct CollectorContext {
  std::string agentVersion;  // the status collector's
  // The agent's delivery figures, which the status collector reports; null in one-shot runs.
  const AgentStats* stats = nullptr;
  // What the cache holds now; empty when there is no cache.
  std::function<CacheLevel()> cacheLevel;
  // Where the collectors' durations and outcomes are counted when `stats` is null (one-shot
  // runs); null: in `stats`.
  const AgentStats* collections = nullptr;
};

struct CollectorFactory {
  std::string_view name;  // the collector's label in the agent's own series
  // Batches of this collector that may wait to be sent before new ones are dropped.
  std::size_t capacity;
  // The collector, or null when it is switched off (the factory logs that) or cannot be built.
  std::function<std::unique_ptr<PeriodicCollector>(const CollectorEnv&, const Config&,
                                                   const CollectorContext&)>
      build;
};

const std::vector<CollectorFactory>& collectorFactories();

// The factories of the collectors, each beside its collector.
std::unique_ptr<PeriodicCollector> buildCPUCollector(const CollectorEnv&, const Config&,
                                                     const CollectorContext&);
std::unique_ptr<PeriodicCollector> buildMemoryCollector(const CollectorEnv&, const Config&,
                                                        const CollectorContext&);
std::unique_ptr<PeriodicCollector> buildDiskCollector(const CollectorEnv&, const Config&,
                                                      const CollectorContext&);
std::unique_ptr<PeriodicCollector> buildFilesystemCollector(const CollectorEnv&, const Config&,
                                                            const CollectorContext&);
std::unique_ptr<PeriodicCollector> buildNetworkCollector(const CollectorEnv&, const Config&,
                                                         const CollectorContext&);
std::unique_ptr<PeriodicCollector> buildSystemCollector(const CollectorEnv&, const Config&,
                                                        const CollectorContext&);
std::unique_ptr<PeriodicCollector> buildPressureCollector(const CollectorEnv&, const Config&,
                                                          const CollectorContext&);
std::unique_ptr<PeriodicCollector> buildVmstatCollector(const CollectorEnv&, const Config&,
                                                        const CollectorContext&);
std::unique_ptr<PeriodicCollector> buildHwmonCollector(const CollectorEnv&, const Config&,
                                                       const CollectorContext&);
std::unique_ptr<PeriodicCollector> buildThermalZoneCollector(const CollectorEnv&, const Config&,
                                                             const CollectorContext&);
std::unique_ptr<PeriodicCollector> buildCpufreqCollector(const CollectorEnv&, const Config&,
                                                         const CollectorContext&);
std::unique_ptr<PeriodicCollector> buildTextfileCollector(const CollectorEnv&, const Config&,
                                                          const CollectorContext&);
std::unique_ptr<PeriodicCollector> buildStatusCollector(const CollectorEnv&, const Config&,
                                                        const CollectorContext&);

}  // namespace halvern
