/*
 * Reads <proc>/net/arp through the proc root's parser, counts the entries of each network device
 * and turns each count into one arp_entries series labelled with the device. ArpCollector does the
 * collecting, NewArpCollector puts it in a PeriodicCollector with kArpTexts, and buildArpCollector
 * returns nullptr instead when the configuration disables it.
 */
#include "collector/arp_collector.h"

#include <string_view>
#include <utility>
#include <vector>

#include "collector/registry.h"
#include "procfs/arp.h"

namespace halvern {

const CollectorTexts kArpTexts{
    .start = "Starting ARP metrics collection",
    .stop = "Stopping ARP metrics collection",
    .collected = "Collected ARP metrics",
    .empty = "No ARP metrics collected",
    .sent = "Sent ARP metrics to channel",
    .full = "Metrics channel full, dropping ARP metrics",
};

namespace {

// About 80 bytes per entry; the kernel's default table limit (gc_thresh3) is 1024 entries.
constexpr std::size_t kMaxArpBytes = 16 << 20;

const MetricName kEntries = MetricName::both("arp_entries");

}  // namespace

ArpCollector::ArpCollector(const CollectorEnv& env)
    : log_(*env.logger), series_(env.seriesBuilder()), root_(env.procRoot) {}

MetricBatch ArpCollector::collectArpMetrics() {
  // text_ is reused across collections and the read stops at kMaxArpBytes; a failed read or parse
  // gives an empty batch, not nullopt.
  auto entries = root_.parse("net/arp", text_, kMaxArpBytes, procfs::parseArp);
  if (!entries) {
    log_.error("Failed to get ARP entries", {{"error", entries.error()}});
    return {};
  }
  // A host has a handful of devices: a linear search beats a map.
  std::vector<std::pair<std::string_view, std::size_t>> perDevice;
  for (const procfs::ArpEntry& e : *entries) {
    // For entries on eth0, eth1, eth0 this ends with {eth0: 2, eth1: 1}, kept in the order each
    // device first appeared.
    auto it = perDevice.begin();
    while (it != perDevice.end() && it->first != e.device) ++it;
    if (it == perDevice.end()) {
      perDevice.emplace_back(e.device, 1);
    } else {
      ++it->second;
    }
  }
  MetricBatch batch;
  batch.reserve(perDevice.size());
  for (const auto& [device, count] : perDevice) {
    series_.add(batch, kEntries, {{"device", device}}, static_cast<double>(count));
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewArpCollector(const CollectorEnv& env) {
  return std::make_unique<PeriodicCollector>(std::make_unique<ArpCollector>(env), kArpTexts, env);
}

std::unique_ptr<PeriodicCollector> buildArpCollector(const CollectorEnv& env,
                                                     const ArpConfig& config) {
  // Callers must expect nullptr here as well as from a successful build.
  if (!config.Enabled) {
    env.logger->warn("ARP collector is disabled in configuration");
    return nullptr;
  }
  return NewArpCollector(env);
}

}  // namespace halvern
