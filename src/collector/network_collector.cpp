/*
 * Builds the per-interface series of one collection. collectNetworkMetrics reads /proc/net/dev for
 * the sixteen counters, asks getDefaultRouteInterfaces once for the set behind the iface_role
 * label, and then calls addClassSeries for each kept interface whose name can safely form a path,
 * which reads its numeric and text attributes below /sys/class/net. The read buffers devText_,
 * routeText_ and sysText_ are members reused by every collection. The factories wrap the collector
 * in a PeriodicCollector, and buildNetworkCollector returns null when the configuration disables
 * it.
 */
#include "collector/network_collector.h"

#include <array>

#include "collector/registry.h"
#include "procfs/net_dev.h"
#include "procfs/net_route.h"
#include "procfs/sysfs.h"

namespace halvern {

// The collected and empty texts are non-empty, so each step logs its debug lines, and an empty
// batch is warned about instead of sent.
const CollectorTexts kNetworkTexts{
    .start = "Starting network metrics collection",
    .stop = "Stopping network metrics collection",
    .collected = "Collected network metrics",
    .empty = "No network metrics collected",
    .sent = "Sent network metrics to channel",
    .full = "Metrics channel full, dropping network metrics",
};

namespace {

// Pairs a series name with its position in a parsed /proc/net/dev row's counters array.
struct Counter {
  MetricName metric;
  procfs::NetDevCounter index;
};
// Every counter of /proc/net/dev, in the node exporter's names.
constexpr std::array<Counter, procfs::kNetDevCounterCount> kCounters{{
    {MetricName::both("network_receive_bytes_total"), procfs::kRxBytes},
    {MetricName::both("network_transmit_bytes_total"), procfs::kTxBytes},
    {MetricName::both("network_receive_packets_total"), procfs::kRxPackets},
    {MetricName::both("network_transmit_packets_total"), procfs::kTxPackets},
    {{"network_receive_errors_total", "network_receive_errs_total"}, procfs::kRxErrors},
    {{"network_transmit_errors_total", "network_transmit_errs_total"}, procfs::kTxErrors},
    {MetricName::both("network_receive_drop_total"), procfs::kRxDropped},
    {MetricName::both("network_transmit_drop_total"), procfs::kTxDropped},
    {MetricName::both("network_receive_fifo_total"), procfs::kRxFifo},
    {MetricName::both("network_transmit_fifo_total"), procfs::kTxFifo},
    {MetricName::both("network_receive_frame_total"), procfs::kRxFrame},
    {MetricName::both("network_transmit_colls_total"), procfs::kTxCollisions},
    {MetricName::both("network_transmit_carrier_total"), procfs::kTxCarrier},
    {MetricName::both("network_receive_compressed_total"), procfs::kRxCompressed},
    {MetricName::both("network_transmit_compressed_total"), procfs::kTxCompressed},
    {MetricName::both("network_receive_multicast_total"), procfs::kRxMulticast},
}};

// The numeric attributes of /sys/class/net/<device>. A file the device lacks, or that it
// refuses to read (the speed of a link that is down), gives no series.
struct ClassValue {
  std::string_view file;
  MetricName metric;
  // Multiplies the parsed integer. Speed is reported in Mbit/s, so 1000 becomes 1000 * 125000 =
  // 1.25e8 bytes per second.
  double scale = 1;
};
// Array order is the order of the attribute series within each interface's block.
constexpr std::array<ClassValue, 18> kClassValues{{
    {"statistics/rx_nohandler", MetricName::both("network_receive_nohandler_total")},
    {"addr_assign_type", MetricName::both("network_address_assign_type")},
    {"carrier", MetricName::both("network_carrier")},
    {"carrier_changes", MetricName::both("network_carrier_changes_total")},
    {"carrier_up_count", MetricName::both("network_carrier_up_changes_total")},
    {"carrier_down_count", MetricName::both("network_carrier_down_changes_total")},
    {"dev_id", MetricName::both("network_device_id")},
    {"dormant", MetricName::both("network_dormant")},
    {"flags", MetricName::both("network_flags")},
    {"ifindex", MetricName::both("network_iface_id")},
    {"iflink", MetricName::both("network_iface_link")},
    {"link_mode", MetricName::both("network_iface_link_mode")},
    {"mtu", MetricName::both("network_mtu_bytes")},
    {"name_assign_type", MetricName::both("network_name_assign_type")},
    {"netdev_group", MetricName::both("network_net_dev_group")},
    {"speed", MetricName::both("network_speed_bytes"), 1e6 / 8},  // Mbit/s
    {"tx_queue_len", MetricName::both("network_transmit_queue_length")},
    {"type", MetricName::both("network_protocol_type")},
}};

// The text attributes of the information series, each an empty label when unreadable.
constexpr std::array<std::string_view, 5> kInfoFiles = {"address", "broadcast", "duplex", "ifalias",
                                                        "operstate"};

// An interface name the kernel could have given: it becomes part of a path below /sys.
bool isPlainName(std::string_view name) {
  // Rejects "", "." and "..", and any name containing '/', so the name stays a single path
  // component under class/net. "eth0" passes; "../x" does not.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

// sys_ is a ProcRoot over the sys root, so /sys files are read with the same reader as /proc.
NetworkCollector::NetworkCollector(const CollectorEnv& env, DeviceFilter filter)
    : log_(*env.logger),
      series_(env.seriesBuilder()),
      root_(env.procRoot),
      sys_(env.sysRoot),
      filter_(std::move(filter)) {}

void NetworkCollector::addClassSeries(MetricBatch& batch, std::string_view device,
                                      std::span<const LabelRef> labels) {
  // For "eth0" this is "class/net/eth0/", and each attribute file name is appended to it.
  const std::string dir = "class/net/" + std::string(device) + "/";
  for (const ClassValue& v : kClassValues) {
    // A true ReadError means the read failed, so only this attribute's series is left out.
    if (sys_.read(dir + std::string(v.file), sysText_)) continue;
    auto value = procfs::parseSysfsInteger(sysText_);
    // A value that does not parse as an integer is skipped in the same way as an unreadable file.
    if (!value) continue;
    series_.add(batch, v.metric, labels, static_cast<double>(*value) * v.scale);
  }
  // Slots stay empty strings for unreadable files, so that attribute's label has an empty value.
  std::array<std::string, kInfoFiles.size()> info;
  bool any = false;
  for (std::size_t i = 0; i < kInfoFiles.size(); ++i) {
    if (sys_.read(dir + std::string(kInfoFiles[i]), sysText_)) continue;
    info[i] = std::string(procfs::sysfsText(sysText_));
    any = true;
  }
  // No attribute at all: the device is not in this /sys (another namespace's, or no /sys).
  if (!any) return;
  // info[4] is operstate. network_up is 1 only for exactly "up", and an unreadable operstate gives
  // 0.
  series_.add(batch, MetricName::both("network_up"), labels, info[4] == "up" ? 1 : 0);
  // The info labels follow device and iface_role in the order address, broadcast, duplex, ifalias,
  // operstate. They refer to the strings in info, which must outlive the add call below.
  std::vector<LabelRef> infoLabels(labels.begin(), labels.end());
  for (std::size_t i = 0; i < kInfoFiles.size(); ++i) {
    infoLabels.push_back({kInfoFiles[i], info[i]});
  }
  series_.add(batch, MetricName::both("network_info"), infoLabels, 1);
}

std::unordered_set<std::string> NetworkCollector::getDefaultRouteInterfaces() {
  procfs::ReadError read = root_.read("net/route", routeText_);
  // When net/route cannot be opened, the returned set is empty, so every interface is labelled
  // non_default.
  if (read.isOpenFailure()) {
    log_.debug("Failed to open /proc/net/route, skipping iface_role label", {{"error", read}});
    return {};
  }
  using Routes = Result<std::vector<std::string_view>>;
  // Any other read error becomes the result's error. Only a successful read is parsed.
  Routes routes = read ? Routes(read) : procfs::parseDefaultRoutes(routeText_);
  if (!routes) {
    log_.debug("Error reading /proc/net/route, skipping iface_role label",
               {{"error", routes.error()}});
    return {};
  }
  std::unordered_set<std::string> names;
  // The parsed names are views into routeText_. They are copied into strings so the set stays
  // valid after the buffer is reused.
  for (std::string_view iface : *routes) {
    log_.debug("Found default route interface", {{"interface", iface}});
    names.emplace(iface);
  }
  return names;
}

MetricBatch NetworkCollector::collectNetworkMetrics() {
  // The root is checked at each collection. If it is unusable, an empty batch is returned, and the
  // standard texts then warn instead of sending it.
  if (auto checked = procfs::ProcRoot::open(root_.root()); !checked) {
    log_.error("Failed to open procfs", {{"error", checked.error()}});
    return {};
  }
  auto devs = root_.parse("net/dev", devText_, procfs::kWholeFile, procfs::parseNetDev);
  if (!devs) {
    log_.error("Failed to parse /proc/net/dev", {{"error", devs.error()}});
    return {};
  }
  // Computed once per collection, before the per-interface loop.
  const auto defaults = getDefaultRouteInterfaces();

  MetricBatch batch;
  // Each device can produce 16 counters, 18 attributes, network_up and network_info, so 3 devices
  // reserve 3 * 36 = 108 slots. Filtered devices are counted too.
  batch.reserve(devs->size() * (kCounters.size() + kClassValues.size() + 2));
  for (const auto& dev : *devs) {
    if (filter_.ignored(dev.name)) continue;
    // The set's key is std::string, so the view is converted before the lookup.
    const bool isDefault = defaults.contains(std::string(dev.name));
    const std::array<LabelRef, 2> labels{{
        {"device", dev.name},
        {"iface_role", isDefault ? "default" : "non_default"},
    }};
    for (const Counter& c : kCounters) {
      series_.add(batch, c.metric, labels, static_cast<double>(dev.counters[c.index]));
    }
    // A dashboard divides the traffic by the speed one-to-one: both carry the same labels.
    if (isPlainName(dev.name)) addClassSeries(batch, dev.name, labels);
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewNetworkCollector(const CollectorEnv& env) {
  // Uses the default filter, which reports every interface.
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
    // A pattern that does not compile falls back to the default filter rather than failing the
    // collector.
    filter = DeviceFilter();
  }
  return std::make_unique<PeriodicCollector>(
      std::make_unique<NetworkCollector>(env, std::move(*filter)), kNetworkTexts, env);
}

std::unique_ptr<PeriodicCollector> buildNetworkCollector(const CollectorEnv& env,
                                                         const NetworkConfig& network) {
  // A disabled collector is logged at warn level and yields null, so nothing is scheduled for it.
  if (!network.Enabled) {
    env.logger->warn("Network collector is disabled in configuration");
    return nullptr;
  }
  return NewNetworkCollector(env, network.DeviceExclude, network.DeviceInclude);
}

}  // namespace halvern
