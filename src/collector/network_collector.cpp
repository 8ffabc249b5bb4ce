#include "collector/network_collector.h"
#include "collector/registry.h"

#include <array>

#include "common/file_util.h"
#include "procfs/net_route.h"
#include "procfs/proc_root.h"

namespace halvern {

const CollectorTexts kNetworkTexts{
    .start = "Starting network metrics collection",
    .stop = "Stopping network metrics collection",
    .collected = "Collected network metrics",
    .empty = "No network metrics collected",
    .sent = "Sent network metrics to channel",
    .full = "Metrics channel full, dropping network metrics",
};

namespace {

struct Counter {
  std::string_view metric;
  procfs::NetDevCounter index;
};
constexpr std::array<Counter, 8> kCounters{{
    {"network_receive_bytes_total", procfs::kRxBytes},
    {"network_transmit_bytes_total", procfs::kTxBytes},
    {"network_receive_packets_total", procfs::kRxPackets},
    {"network_transmit_packets_total", procfs::kTxPackets},
    {"network_receive_errors_total", procfs::kRxErrors},
    {"network_transmit_errors_total", procfs::kTxErrors},
    {"network_receive_drop_total", procfs::kRxDropped},
    {"network_transmit_drop_total", procfs::kTxDropped},
}};

// readFileInto words a failed open as "open PATH: ..." and a failed read as "read PATH: ...".
bool failedToOpen(const Error& err) { return err.text().starts_with("open "); }

}  // namespace

NetworkCollector::NetworkCollector(const CollectorEnv& env)
    : log_(*env.logger), series_(env.seriesBuilder()), procRoot_(env.procRoot) {}

std::unordered_set<std::string> NetworkCollector::getDefaultRouteInterfaces() {
  routes_.clear();
  Error err = readFileInto(joinPath(procRoot_, "net/route"), routeText_);
  if (err && failedToOpen(err)) {
    log_.debug("Failed to open /proc/net/route, skipping iface_role label", {{"error", err}});
    return {};
  }
  if (!err) err = procfs::parseDefaultRoutes(routeText_, routes_);
  // Routes before a bad line are still announced, as they were read.
  for (std::string_view iface : routes_) {
    log_.debug("Found default route interface", {{"interface", iface}});
  }
  if (err) {
    log_.debug("Error reading /proc/net/route, skipping iface_role label", {{"error", err}});
    return {};
  }
  std::unordered_set<std::string> names;
  for (std::string_view iface : routes_) names.emplace(iface);
  return names;
}

MetricBatch NetworkCollector::collectNetworkMetrics() {
  auto root = procfs::ProcRoot::open(procRoot_);
  if (!root) {
    log_.error("Failed to open procfs", {{"error", root.error()}});
    return {};
  }
  Error err = readFileInto(root->path("net/dev"), devText_);
  if (!err) err = procfs::parseNetDev(devText_, devs_);
  if (err) {
    log_.error("Failed to parse /proc/net/dev", {{"error", err}});
    return {};
  }
  const auto defaults = getDefaultRouteInterfaces();

  MetricBatch batch;
  batch.reserve(devs_.size() * kCounters.size());
  for (const auto& dev : devs_) {
    const bool isDefault = defaults.contains(std::string(dev.name));
    const std::array<LabelRef, 2> labels{{
        {"device", dev.name},
        {"iface_role", isDefault ? "default" : "non_default"},
    }};
    for (const Counter& c : kCounters) {
      batch.push_back(
          series_.createMetric(c.metric, labels, static_cast<double>(dev.counters[c.index])));
    }
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewNetworkCollector(const CollectorEnv& env) {
  return std::make_unique<PeriodicCollector>(std::make_unique<NetworkCollector>(env),
                                             kNetworkTexts, env);
}

std::unique_ptr<PeriodicCollector> buildNetworkCollector(const CollectorEnv& env,
                                                         const Config& config,
                                                         const CollectorContext&) {
  if (!config.Collector.Network.Enabled) {
    env.logger->warn("Network collector is disabled in configuration");
    return nullptr;
  }
  return NewNetworkCollector(env);
}

}  // namespace halvern
