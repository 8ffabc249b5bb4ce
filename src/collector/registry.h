// The collectors the agent knows, in the order they start, and the one place where the
// collectors' settings are made from a configuration: the running agent and the one-shot run
// both build their collectors here, so they name, label and scale the series alike.
//
// The list is written out here rather than filled by a registration object in each collector's
// file: the collectors live in a static library, and the linker leaves out every object file
// of a static library that nothing references, so a collector whose only tie to the program is
// its own registration object would silently vanish from the agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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
  std::int64_t oldestSampleMs = 0;  // 0: nothing held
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
  // Each entry hands its collector only the configuration's section for it.
  std::function<std::unique_ptr<PeriodicCollector>(const CollectorEnv&, const Config&,
                                                   const CollectorContext&)>
      build;
};

const std::vector<CollectorFactory>& collectorFactories();

// The settings every collector shares. What the configuration says (the interval, the prefix,
// the naming, and the phase: `phaseUnit` in [0, 1) of send.jitter) is laid over `process`,
// which carries what the process supplies (logger, roots, host name, clocks, loop, stats).
// Roots and host name the process leaves empty come from the configuration (host.*, instance);
// the agent's own process figures then stay on /proc, whatever host.proc_path says.
CollectorEnv collectorEnv(const Config& config, CollectorEnv process, double phaseUnit = 0);

// The `instance` label: the configuration's `instance` (its ${NAME} references expanded), else
// the trimmed <host.root_path>/etc/hostname when the root is not "/", else empty (the operating
// system's host name).
std::string configuredInstance(const Config& config);

struct BuiltCollector {
  std::string_view name;
  std::unique_ptr<PeriodicCollector> collector;
};

// Every collector the configuration switches on, in start order, each with its factory's name
// and capacity set in its environment.
std::vector<BuiltCollector> buildCollectors(const CollectorEnv& env, const Config& config,
                                            const CollectorContext& context);

// The factories of the collectors, each beside its collector.
std::unique_ptr<PeriodicCollector> buildCPUCollector(const CollectorEnv&, const CPUConfig&);
std::unique_ptr<PeriodicCollector> buildMemoryCollector(const CollectorEnv&, const MemoryConfig&);
std::unique_ptr<PeriodicCollector> buildDiskCollector(const CollectorEnv&, const DiskConfig&);
std::unique_ptr<PeriodicCollector> buildFilesystemCollector(const CollectorEnv&,
                                                            const FilesystemConfig&);
std::unique_ptr<PeriodicCollector> buildNetworkCollector(const CollectorEnv&, const NetworkConfig&);
// Runs as configured, or when the file leaves `enabled` unset, only in the node naming.
std::unique_ptr<PeriodicCollector> buildSystemCollector(const CollectorEnv&, const SystemConfig&);
std::unique_ptr<PeriodicCollector> buildPressureCollector(const CollectorEnv&,
                                                          const PressureConfig&);
std::unique_ptr<PeriodicCollector> buildVmstatCollector(const CollectorEnv&, const VmstatConfig&);
std::unique_ptr<PeriodicCollector> buildHwmonCollector(const CollectorEnv&, const HwmonConfig&);
std::unique_ptr<PeriodicCollector> buildThermalZoneCollector(const CollectorEnv&,
                                                             const ThermalZoneConfig&);
std::unique_ptr<PeriodicCollector> buildCpufreqCollector(const CollectorEnv&, const CpufreqConfig&);
std::unique_ptr<PeriodicCollector> buildNetstatCollector(const CollectorEnv&, const NetstatConfig&);
std::unique_ptr<PeriodicCollector> buildSockstatCollector(const CollectorEnv&,
                                                          const SockstatConfig&);
std::unique_ptr<PeriodicCollector> buildSoftnetCollector(const CollectorEnv&, const SoftnetConfig&);
std::unique_ptr<PeriodicCollector> buildConntrackCollector(const CollectorEnv&,
                                                           const ConntrackConfig&);
std::unique_ptr<PeriodicCollector> buildArpCollector(const CollectorEnv&, const ArpConfig&);
std::unique_ptr<PeriodicCollector> buildFilefdCollector(const CollectorEnv&, const FilefdConfig&);
std::unique_ptr<PeriodicCollector> buildEntropyCollector(const CollectorEnv&, const EntropyConfig&);
std::unique_ptr<PeriodicCollector> buildTimexCollector(const CollectorEnv&, const TimexConfig&);
std::unique_ptr<PeriodicCollector> buildTextfileCollector(const CollectorEnv&,
                                                          const TextfileConfig&);
// `oneTimePhrasePath` empty: the default path.
std::unique_ptr<PeriodicCollector> buildStatusCollector(const CollectorEnv&,
                                                        const std::string& oneTimePhrasePath,
                                                        const CollectorContext&);

}  // namespace halvern
