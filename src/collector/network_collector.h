// Per-interface traffic counters from /proc/net/dev and the interface's attributes from
// /sys/class/net (up, carrier, MTU, speed, an information series), each marked with the
// interface's role: "default" when an IPv4 default route goes through it (/proc/net/route), else
// "non_default". An interface filter (as the disk collector's device filter) may leave
// interfaces out.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "collector/device_filter.h"
#include "collector/periodic_collector.h"
#include "procfs/proc_root.h"

namespace halvern {

extern const CollectorTexts kNetworkTexts;

class NetworkCollector final : public MetricSource {
 public:
  // Interfaces that `filter` ignores are not reported; the default filter keeps all.
  explicit NetworkCollector(const CollectorEnv& env, DeviceFilter filter = {});

  std::optional<MetricBatch> collect() override { return collectNetworkMetrics(); }

  // Per interface: the sixteen counters, then one series per readable attribute of its /sys
  // directory, network_up and network_info; empty when the proc root or /proc/net/dev is
  // unusable.
  MetricBatch collectNetworkMetrics();
  // Names of the interfaces that carry a default route; empty on any error (logged at debug).
  std::unordered_set<std::string> getDefaultRouteInterfaces();

 private:
  Logger& log_;
  SeriesBuilder series_;
  const procfs::ProcRoot root_;
  std::string devText_;  // reused read buffers
  std::string routeText_;
  const procfs::ProcRoot sys_;
  std::string sysText_;
  DeviceFilter filter_;

  void addClassSeries(MetricBatch& batch, std::string_view device,
                      std::span<const LabelRef> labels);
};

// The network collector in its loop; never fails (the root is examined at every collection).
std::unique_ptr<PeriodicCollector> NewNetworkCollector(const CollectorEnv& env);

// The same with an interface filter: a non-empty include pattern replaces the exclude pattern,
// so exactly the interfaces it matches are reported; both empty report every interface. A
// pattern that does not compile is logged ("Failed to create device filter, using default")
// and nothing is left out.
std::unique_ptr<PeriodicCollector> NewNetworkCollector(const CollectorEnv& env, std::string exclude,
                                                       const std::string& include);

}  // namespace halvern
