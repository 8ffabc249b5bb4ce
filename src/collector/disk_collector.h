// Block-device I/O counters from <proc>/diskstats, every field of the line: per device the filter
// keeps, the five throughput counters first, then the times, the I/Os in progress, the merged
// requests, the discards and flushes where the kernel prints them, and an information series
// whose model, serial, path, revision and wwn come from udev's record of the device; from that
// record too, where it has them, the device's file system, device-mapper and ATA figures.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector/device_filter.h"
#include "collector/periodic_collector.h"
#include "collector/series_builder.h"
#include "common/logger.h"
#include "common/metric_types.h"
#include "procfs/proc_root.h"
#include "procfs/udev.h"

namespace halvern {

class DiskCollector : public MetricSource {
 public:
  DiskCollector(const CollectorEnv& env, DeviceFilter filter);

  std::optional<MetricBatch> collect() override { return collectDiskMetrics(); }
  // One batch, in the order of the file; empty (after an error message) when the file cannot
  // be read or parsed.
  MetricBatch collectDiskMetrics();
  bool shouldIgnoreDevice(std::string_view name) const { return filter_.ignored(name); }

 private:
  procfs::UdevProperties udevProperties(std::uint32_t major, std::uint32_t minor);
  // disk_filesystem_info, disk_device_mapper_info and the ATA figures, where udev's record has
  // them.
  void addUdevSeries(MetricBatch& batch, std::string_view device,
                     const procfs::UdevProperties& udev);

  Logger& log_;
  SeriesBuilder series_;
  DeviceFilter filter_;
  procfs::ProcRoot root_;
  procfs::ProcRoot udev_;  // <udev root>, "/run/udev" on a host
  std::string buf_;        // reused between collections
  std::string udevBuf_;
  const bool readUdev_;  // the udev root has a data directory
};

// nullptr (after the error "Failed to open procfs/sysfs") when env.procRoot or env.sysRoot is
// unusable. A non-empty include pattern replaces the exclude pattern, so exactly the devices it
// matches are reported; with no include, an empty exclude means the built-in default.
std::unique_ptr<PeriodicCollector> NewDiskCollectorForPlatform(const CollectorEnv& env,
                                                               std::string exclude,
                                                               const std::string& include);

}  // namespace halvern
