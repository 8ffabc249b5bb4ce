#include "collector/disk_collector.h"
#include "collector/registry.h"

#include "config/config.h"
#include "procfs/diskstats.h"

namespace halvern {
namespace {

constexpr CollectorTexts kDiskTexts{
    .start = "Starting disk metrics collection",
    .stop = "Stopping disk metrics collection",
    .collected = "Collected disk metrics",
    .empty = "No disk metrics collected",
    .sent = "Sent disk metrics to channel",
    .full = "Metrics channel full, dropping disk metrics",
};

}  // namespace

DiskCollector::DiskCollector(const CollectorEnv& env, DeviceFilter filter)
    : log_(*env.logger),
      series_(env.seriesBuilder()),
      filter_(std::move(filter)),
      root_(env.procRoot) {}

MetricBatch DiskCollector::collectDiskMetrics() {
  MetricBatch batch;
  auto stats = root_.parse("diskstats", buf_, procfs::kWholeFile, procfs::parseDiskStats);
  if (!stats) {
    log_.error("Failed to get diskstats", {{"error", stats.error()}});
    return batch;
  }
  for (const procfs::DiskStats& d : *stats) {
    if (shouldIgnoreDevice(d.device)) continue;
    const LabelRef labels[] = {{"device", d.device}};
    // Counters become doubles first; the scaling is done in floating point.
    batch.push_back(series_.createMetric("disk_reads_completed_total", labels,
                                         static_cast<double>(d.readsCompleted)));
    batch.push_back(series_.createMetric("disk_read_bytes_total", labels,
                                         static_cast<double>(d.sectorsRead) * 512.0));
    batch.push_back(series_.createMetric("disk_writes_completed_total", labels,
                                         static_cast<double>(d.writesCompleted)));
    batch.push_back(series_.createMetric("disk_written_bytes_total", labels,
                                         static_cast<double>(d.sectorsWritten) * 512.0));
    batch.push_back(series_.createMetric("disk_io_time_seconds_total", labels,
                                         static_cast<double>(d.ioTimeMs) / 1000.0));
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewDiskCollectorForPlatform(const CollectorEnv& env,
                                                               std::string exclude,
                                                               std::string include) {
  Logger& log = *env.logger;
  for (const std::string* root : {&env.procRoot, &env.sysRoot}) {
    if (auto checked = procfs::ProcRoot::open(*root); !checked) {
      log.error("Failed to open procfs/sysfs", {{"error", checked.error()}});
      return nullptr;
    }
  }
  // An include pattern says exactly which devices the user wants, so it stands alone; the
  // exclude pattern (configured or default) would otherwise make the pair invalid.
  if (!include.empty()) {
    exclude.clear();
  } else if (exclude.empty()) {
    exclude = kDefaultDeviceExclude;
  }
  Result<DeviceFilter> filter = newDeviceFilter(exclude, include);
  if (!filter) {
    log.warn("Failed to create device filter, using default", {{"error", filter.error()}});
    filter = newDeviceFilter("", "");
  }
  auto source = std::make_unique<DiskCollector>(env, std::move(*filter));
  return std::make_unique<PeriodicCollector>(std::move(source), kDiskTexts, env);
}

std::unique_ptr<PeriodicCollector> buildDiskCollector(const CollectorEnv& env, const Config& config,
                                                      const CollectorContext&) {
  const DiskConfig& disk = config.Collector.Disk;
  if (!disk.Enabled) {
    env.logger->warn("Disk collector is disabled in configuration");
    return nullptr;
  }
  return NewDiskCollectorForPlatform(env, disk.DeviceExclude, disk.DeviceInclude);
}

}  // namespace halvern
