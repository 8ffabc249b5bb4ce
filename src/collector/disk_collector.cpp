/*
 * Turns each line of diskstats into a fixed list of counter series per device, followed by an
 * information series and udev-derived series, and wraps the source in a periodic collector. The
 * table kDiskSeries names each series, the DiskStats member it reads, how the value is scaled and
 * the field count a line needs for it. Each collection reads the whole file into a reused buffer
 * and drops the devices the filter ignores. For each remaining device it looks up udev's record by
 * major and minor number once, and uses it for both the information series and the extra series.
 * The factory checks the proc and sys roots and settles the device patterns first.
 */
#include "collector/disk_collector.h"

#include <cstdint>
#include <filesystem>
#include <utility>

#include "collector/registry.h"
#include "common/number.h"
#include "config/config.h"
#include "procfs/diskstats.h"
#include "procfs/udev.h"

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

// How a diskstats counter becomes its series' value; the scaling is done in floating point.
enum class DiskScale : std::uint8_t { kCount, kSectors, kMillis };

// Sectors are counted as 512 bytes, so 8 sectors give 4096. Milliseconds become seconds, so 1500
// gives 1.5.
double scaled(std::uint64_t v, DiskScale scale) {
  switch (scale) {
    case DiskScale::kSectors:
      return static_cast<double>(v) * 512.0;
    case DiskScale::kMillis:
      return static_cast<double>(v) / 1000.0;
    case DiskScale::kCount:
      break;
  }
  return static_cast<double>(v);
}

struct DiskSeries {
  MetricName metric;
  // A pointer to member, so one loop in collectDiskMetrics can read every counter from a DiskStats
  // by table entry.
  std::uint64_t procfs::DiskStats::*field;
  DiskScale scale;
  // Kernels before 4.18 print no discard fields, before 5.5 no flush fields: none is sent
  // rather than a zero that would read as "no discards".
  int minFields = 0;
};

// In the order the series are sent.
constexpr DiskSeries kDiskSeries[] = {
    {MetricName::both("disk_reads_completed_total"), &procfs::DiskStats::readsCompleted,
     DiskScale::kCount},
    {MetricName::both("disk_read_bytes_total"), &procfs::DiskStats::sectorsRead,
     DiskScale::kSectors},
    {MetricName::both("disk_writes_completed_total"), &procfs::DiskStats::writesCompleted,
     DiskScale::kCount},
    {MetricName::both("disk_written_bytes_total"), &procfs::DiskStats::sectorsWritten,
     DiskScale::kSectors},
    {MetricName::both("disk_io_time_seconds_total"), &procfs::DiskStats::ioTimeMs,
     DiskScale::kMillis},
    // Latency and queue panels: read and write latency is the time over the completed count.
    {MetricName::both("disk_read_time_seconds_total"), &procfs::DiskStats::readTimeMs,
     DiskScale::kMillis},
    {MetricName::both("disk_write_time_seconds_total"), &procfs::DiskStats::writeTimeMs,
     DiskScale::kMillis},
    {MetricName::both("disk_io_time_weighted_seconds_total"), &procfs::DiskStats::weightedIoTimeMs,
     DiskScale::kMillis},
    {MetricName::both("disk_io_now"), &procfs::DiskStats::ioInProgress, DiskScale::kCount},
    {MetricName::both("disk_reads_merged_total"), &procfs::DiskStats::readsMerged,
     DiskScale::kCount},
    {MetricName::both("disk_writes_merged_total"), &procfs::DiskStats::writesMerged,
     DiskScale::kCount},
    {MetricName::both("disk_discards_completed_total"), &procfs::DiskStats::discardsCompleted,
     DiskScale::kCount, 18},
    {MetricName::both("disk_discards_merged_total"), &procfs::DiskStats::discardsMerged,
     DiskScale::kCount, 18},
    // In sectors, as the node exporter sends it: the one disk counter it does not scale.
    {MetricName::both("disk_discarded_sectors_total"), &procfs::DiskStats::sectorsDiscarded,
     DiskScale::kCount, 18},
    {MetricName::both("disk_discard_time_seconds_total"), &procfs::DiskStats::discardTimeMs,
     DiskScale::kMillis, 18},
    {MetricName::both("disk_flush_requests_total"), &procfs::DiskStats::flushesCompleted,
     DiskScale::kCount, 20},
    {MetricName::both("disk_flush_requests_time_seconds_total"), &procfs::DiskStats::flushTimeMs,
     DiskScale::kMillis, 20},
};

}  // namespace

DiskCollector::DiskCollector(const CollectorEnv& env, DeviceFilter filter)
    : log_(*env.logger),
      series_(env.seriesBuilder()),
      filter_(std::move(filter)),
      root_(env.procRoot),
      udev_(env.udevRoot),
      readUdev_([&env] {
        // Decided once: a host or container without udev's records would otherwise cost a
        // failed open per disk and collection.
        std::error_code ec;
        // An empty udev root counts as no udev. The error code makes a failed check return false
        // instead of throwing.
        return !env.udevRoot.empty() && std::filesystem::is_directory(env.udevRoot + "/data", ec);
      }()) {}

procfs::UdevProperties DiskCollector::udevProperties(std::uint32_t major, std::uint32_t minor) {
  // No record (a host without udev, a container without /run/udev) leaves the labels empty, as
  // does a record that cannot be parsed: the device's counters matter more than its names.
  if (!readUdev_ || udev_.read(procfs::udevBlockDeviceFile(major, minor), udevBuf_)) return {};
  auto properties = procfs::parseUdevProperties(udevBuf_);
  // A record that fails to parse yields an empty property map rather than an error.
  return properties ? std::move(*properties) : procfs::UdevProperties{};
}

void DiskCollector::addUdevSeries(MetricBatch& batch, std::string_view device,
                                  const procfs::UdevProperties& udev) {
  // A property that is absent and one that is empty both give an empty view, so the checks below
  // treat them alike.
  auto property = [&udev](std::string_view name) -> std::string_view {
    auto it = udev.find(name);
    return it == udev.end() ? std::string_view() : std::string_view(it->second);
  };
  // The file-system series is sent only when ID_FS_TYPE is set. Its other labels may be empty.
  if (!property("ID_FS_TYPE").empty()) {
    series_.add(batch, MetricName::both("disk_filesystem_info"),
                {{"device", device},
                 {"type", property("ID_FS_TYPE")},
                 {"usage", property("ID_FS_USAGE")},
                 {"uuid", property("ID_FS_UUID")},
                 {"version", property("ID_FS_VERSION")}},
                1);
  }
  if (!property("DM_NAME").empty()) {
    series_.add(batch, MetricName::both("disk_device_mapper_info"),
                {{"device", device},
                 {"name", property("DM_NAME")},
                 {"uuid", property("DM_UUID")},
                 {"vg_name", property("DM_VG_NAME")},
                 {"lv_name", property("DM_LV_NAME")},
                 {"lv_layer", property("DM_LV_LAYER")}},
                1);
  }
  // ATA figures are looked for only on devices whose record has ID_ATA.
  if (property("ID_ATA").empty()) return;
  // Each where udev has it as a number.
  constexpr std::pair<std::string_view, MetricName> kAta[] = {
      {"ID_ATA_WRITE_CACHE", MetricName::both("disk_ata_write_cache")},
      {"ID_ATA_WRITE_CACHE_ENABLED", MetricName::both("disk_ata_write_cache_enabled")},
      {"ID_ATA_ROTATION_RATE_RPM", MetricName::both("disk_ata_rotation_rate_rpm")},
  };
  for (const auto& [name, metric] : kAta) {
    auto it = udev.find(name);
    if (it == udev.end()) continue;
    double value = 0;
    // A value that is not a whole number leaves out only that one series; the others are still
    // sent.
    if (parseWholeNumber(std::string_view(it->second), value, kSigned) != std::errc()) continue;
    series_.add(batch, metric, {{"device", device}}, value);
  }
}

MetricBatch DiskCollector::collectDiskMetrics() {
  MetricBatch batch;
  // kWholeFile reads all of diskstats, and buf_ keeps its allocation between collections.
  auto stats = root_.parse("diskstats", buf_, procfs::kWholeFile, procfs::parseDiskStats);
  if (!stats) {
    log_.error("Failed to get diskstats", {{"error", stats.error()}});
    return batch;
  }
  for (const procfs::DiskStats& d : *stats) {
    if (shouldIgnoreDevice(d.device)) continue;
    const LabelRef labels[] = {{"device", d.device}};
    for (const DiskSeries& f : kDiskSeries) {
      // For example, a line with 18 fields gets the discard series, because 18 is not below 18,
      // but not the two flush series, which need 20.
      if (d.fieldCount < f.minFields) continue;
      series_.add(batch, f.metric, labels, scaled(d.*f.field, f.scale));
    }
    // One udev lookup per device serves both disk_info and addUdevSeries.
    const procfs::UdevProperties udev = udevProperties(d.major, d.minor);
    auto property = [&udev](std::string_view name) -> std::string_view {
      auto it = udev.find(name);
      return it == udev.end() ? std::string_view() : std::string_view(it->second);
    };
    // The numbers are turned into text for the labels and held in locals for the whole add call.
    const std::string major = std::to_string(d.major);
    const std::string minor = std::to_string(d.minor);
    series_.add(batch, MetricName::both("disk_info"),
                {{"device", d.device},
                 {"major", major},
                 {"minor", minor},
                 {"model", property("ID_MODEL")},
                 {"path", property("ID_PATH")},
                 {"revision", property("ID_REVISION")},
                 {"serial", property("ID_SERIAL_SHORT")},
                 {"wwn", property("ID_WWN")}},
                1);
    addUdevSeries(batch, d.device, udev);
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewDiskCollectorForPlatform(const CollectorEnv& env,
                                                               std::string exclude,
                                                               const std::string& include) {
  Logger& log = *env.logger;
  // Both roots must open. The first one that fails ends setup with nullptr.
  for (const std::string* root : {&env.procRoot, &env.sysRoot}) {
    if (auto checked = procfs::ProcRoot::open(*root); !checked) {
      log.error("Failed to open procfs/sysfs", {{"error", checked.error()}});
      return nullptr;
    }
  }
  // An include pattern says exactly which devices the user wants, so it stands alone; the
  // exclude pattern (configured or default) would otherwise make the pair invalid.
  if (!include.empty()) {
    // For example, include "^nvme" together with the default exclude would be refused as a pair,
    // so the exclude is dropped.
    exclude.clear();
  } else if (exclude.empty()) {
    exclude = kDefaultDeviceExclude;
  }
  Result<DeviceFilter> filter = NewDeviceFilter(exclude, include);
  if (!filter) {
    log.warn("Failed to create device filter, using default", {{"error", filter.error()}});
    // Falls back to a filter with no pattern, which keeps every device.
    filter = NewDeviceFilter("", "");
  }
  auto source = std::make_unique<DiskCollector>(env, std::move(*filter));
  return std::make_unique<PeriodicCollector>(std::move(source), kDiskTexts, env);
}

std::unique_ptr<PeriodicCollector> buildDiskCollector(const CollectorEnv& env,
                                                      const DiskConfig& disk) {
  if (!disk.Enabled) {
    env.logger->warn("Disk collector is disabled in configuration");
    return nullptr;
  }
  return NewDiskCollectorForPlatform(env, disk.DeviceExclude, disk.DeviceInclude);
}

}  // namespace halvern
