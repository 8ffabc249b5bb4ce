#include "collector/network_collector.h"

#include <array>

#include "collector/registry.h"
#include "procfs/net_dev.h"
#include "procfs/net_route.h"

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
  MetricName metric;
  procfs::NetDevCounter index;
};
constexpr std::array<Counter, 8> kCounters{{
    {MetricName::both("network_receive_bytes_total"), procfs::kRxBytes},
    {MetricName::both("network_transmit_bytes_total"), procfs::kTxBytes},
    {MetricName::both("network_receive_packets_total"), procfs::kRxPackets},
    {MetricName::both("network_transmit_packets_total"), procfs::kTxPackets},
    {{"network_receive_errors_total", "network_receive_errs_total"}, procfs::kRxErrors},
    {{"network_transmit_errors_total", "network_transmit_errs_total"}, procfs::kTxErrors},
    {MetricName::both("network_receive_drop_total"), procfs::kRxDropped},
    {MetricName::both("network_transmit_drop_total"), procfs::kTxDropped},
}};

}  // namespace

NetworkCollector::NetworkCollector(const CollectorEnv& env, DeviceFilter filter)
    : log_(*env.logger),
      series_(env.seriesBuilder()),
      root_(env.procRoot),
      filter_(std::move(filter)) {}

std::unordered_set<std::string> NetworkCollector::getDefaultRouteInterfaces() {
  procfs::ReadError read = root_.read("net/route", routeText_);
  if (read.isOpenFailure()) {
    log_.debug("Failed to open /proc/net/route, skipping iface_role label", {{"error", read}});
    return {};
  }
  using Routes = Result<std::vector<std::string_view>>;
  Routes routes = read ? Routes(read) : procfs::parseDefaultRoutes(routeText_);
  if (!routes) {
    log_.debug("Error reading /proc/net/route, skipping iface_role label",
               {{"error", routes.error()}});
    return {};
  }
  std::unordered_set<std::string> names;
  for (std::string_view iface : *routes) {
    log_.debug("Found default route interface", {{"interface", iface}});
    names.emplace(iface);
  }
  return names;
}

MetricBatch NetworkCollector::collectNetworkMetrics() {
  if (auto checked = procfs::ProcRoot::open(root_.root()); !checked) {
    log_.error("Failed to open procfs", {{"error", checked.error()}});
    return {};
  }
  auto devs = root_.parse("net/dev", devText_, procfs::kWholeFile, procfs::parseNetDev);
  if (!devs) {
    log_.error("Failed to parse /proc/net/dev", {{"error", devs.error()}});
    return {};
  }
  const auto defaults = getDefaultRouteInterfaces();

  MetricBatch batch;
  batch.reserve(devs->size() * kCounters.size());
  for (const auto& dev : *devs) {
    if (filter_.ignored(dev.name)) continue;
    const bool isDefault = defaults.contains(std::string(dev.name));
    const std::array<LabelRef, 2> labels{{
        {"device", dev.name},
        {"iface_role", isDefault ? "default" : "non_default"},
    }};
    for (const Counter& c : kCounters) {
      series_.add(batch, c.metric, labels, static_cast<double>(dev.counters[c.index]));
    }
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewNetworkCollector(const CollectorEnv& env) {
  return std::make_unique<PeriodicCollector>(std::make_unique<NetworkCollector>(env), kNetworkTexts,
                                             env);
}

std::unique_ptr<PeriodicCollector> NewNetworkCollector(const CollectorEnv& env, std::string exclude,
                                                       const std::string& include) {
  // An include pattern says exactly which interfaces the user wants, so it stands alone.
  if (!include.empty()) exclude.clear();
  Result<DeviceFilter> filter = NewDeviceFilter(exclude, include);
  if (!filter) {
    env.logger->warn("Failed to create device filter, using default", {{"error", filter.error()}});
    filter = DeviceFilter();
  }
  return std::make_unique<PeriodicCollector>(
      std::make_unique<NetworkCollector>(env, std::move(*filter)), kNetworkTexts, env);
}

std::unique_ptr<PeriodicCollector> buildNetworkCollector(const CollectorEnv& env,
                                                         const NetworkConfig& network) {
  if (!network.Enabled) {
    env.logger->warn("Network collector is disabled in configuration");
    return nullptr;
  }
  return NewNetworkCollector(env, network.DeviceExclude, network.DeviceInclude);
}

}  // namespace halvern
