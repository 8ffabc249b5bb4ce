/*
 * Reads <proc>/vmstat through the proc root, capped at kMaxVmstatBytes, and sends each counter the
 * parser selected as an unlabelled series named vmstat_ plus the counter's name. A failed read or
 * parse logs one error and yields an empty batch.
 */
#include "collector/vmstat_collector.h"

#include <string>

#include "collector/registry.h"
#include "procfs/vmstat.h"

namespace halvern {

const CollectorTexts kVmstatTexts{
    .start = "Starting vmstat metrics collection",
    .stop = "Stopping vmstat metrics collection",
    .collected = "Collected vmstat metrics",
    .empty = "No vmstat metrics collected",
    .sent = "Sent vmstat metrics to channel",
    .full = "Metrics channel full, dropping vmstat metrics",
};

namespace {

// /proc/vmstat has some 150 lines on a current kernel and grows with every release.
constexpr std::size_t kMaxVmstatBytes = 1 << 20;

}  // namespace

VmstatCollector::VmstatCollector(const CollectorEnv& env)
    : log_(*env.logger), series_(env.seriesBuilder()), root_(env.procRoot) {}

MetricBatch VmstatCollector::collectVmstatMetrics() {
  // The cap bounds how much of the file is read into text_, which is reused between collections.
  auto reading = root_.parse("vmstat", text_, kMaxVmstatBytes, procfs::parseVmstat);
  if (!reading) {
    log_.error("Failed to get vmstat", {{"error", reading.error()}});
    return {};
  }
  MetricBatch batch;
  batch.reserve(reading->selected.size());
  // One stem buffer is refilled per counter: a counter named pgfault becomes vmstat_pgfault.
  std::string stem;
  for (const auto& [name, value] : reading->selected) {
    stem.assign("vmstat_").append(name);
    series_.add(batch, MetricName::both(stem), {}, static_cast<double>(value));
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewVmstatCollector(const CollectorEnv& env) {
  return std::make_unique<PeriodicCollector>(std::make_unique<VmstatCollector>(env), kVmstatTexts,
                                             env);
}

std::unique_ptr<PeriodicCollector> buildVmstatCollector(const CollectorEnv& env,
                                                        const VmstatConfig& vmstat) {
  // Disabled in configuration: a warning and no collector.
  if (!vmstat.Enabled) {
    env.logger->warn("Vmstat collector is disabled in configuration");
    return nullptr;
  }
  return NewVmstatCollector(env);
}

}  // namespace halvern
