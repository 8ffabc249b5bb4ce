// Per-interface traffic counters from /proc/net/dev, each marked with the interface's role:
// "default" when an IPv4 default route goes through it (/proc/net/route), else "non_default".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "collector/periodic_collector.h"
#include "procfs/proc_root.h"

namespace halvern {

extern const CollectorTexts kNetworkTexts;

class NetworkCollector final : public MetricSource {
 public:
  explicit NetworkCollector(const CollectorEnv& env);

  std::optional<MetricBatch> collect() override { return collectNetworkMetrics(); }

  // Eight series per interface; empty when the proc root or /proc/net/dev is unusable.
  MetricBatch collectNetworkMetrics();
  // Names of the interfaces that carry a default route; empty on any error (logged at debug).
  std::unordered_set<std::string> getDefaultRouteInterfaces();

 private:
  Logger& log_;
  SeriesBuilder series_;
  const procfs::ProcRoot root_;
  std::string devText_;    // reused read buffers
  std::string routeText_;
};

// The network collector in its loop; never fails (the root is examined at every collection).
std::unique_ptr<PeriodicCollector> NewNetworkCollector(const CollectorEnv& env);

}  // namespace halvern
