#include "collector/filesystem_collector.h"

#include <cerrno>

#include "config/config.h"

namespace halvern {
namespace {

constexpr std::size_t kFilesystemCapacity = 100;

// The collection logs its own "collected" and "empty" lines (an empty batch is never handed
// over), so the loop runs in its short form and adds only the hand-off lines.
constexpr CollectorTexts kFilesystemTexts{
    .start = "Starting filesystem metrics collection (linux)",
    .stop = "",
    .collected = "",
    .empty = "",
    .sent = "Sent filesystem metrics to channel",
    .full = "Metrics channel full, dropping filesystem metrics",
};

CollectorEnv withFixedCapacity(CollectorEnv env) {
  env.capacity = kFilesystemCapacity;
  return env;
}

std::shared_ptr<const DeviceFilter> defaultFilter(const char* exclude) {
  Result<DeviceFilter> filter = newDeviceFilter(exclude, "");
  // The built-in patterns are constants; one that does not compile is a programming error.
  if (!filter) std::abort();
  return std::make_shared<const DeviceFilter>(std::move(*filter));
}

}  // namespace

Result<std::vector<FilesystemLabels>> mountPointDetails(const procfs::ProcRoot& root, Logger& log) {
  std::string text;
  procfs::ReadError err = root.read("1/mountinfo", text);
  if (err.isOpenFailure() && err.sysErrno() == ENOENT) {
    log.debug("Reading root mounts failed, falling back to self mounts", {{"err", err}});
    err = root.read("self/mountinfo", text);
  }
  if (err) return Error(err);
  return procfs::parseFilesystemLabels(text);
}

class FilesystemCollector::Source : public MetricSource {
 public:
  explicit Source(FilesystemCollector& owner) : owner_(owner) {}
  std::optional<MetricBatch> collect() override { return owner_.collect(); }

 private:
  FilesystemCollector& owner_;
};

FilesystemCollector::FilesystemCollector(const CollectorEnv& env, FilesystemOptions options)
    : log_(*env.logger),
      series_(env.seriesBuilder()),
      root_(env.procRoot),
      probe_{std::move(options.statfs), options.stuckTimeout},
      mountPointFilter_(defaultFilter(kDefaultMountPointsExclude)),
      fsTypeFilter_(defaultFilter(kDefaultFSTypesExclude)),
      loop_(std::make_unique<Source>(*this), kFilesystemTexts, withFixedCapacity(env),
            LoopOptions{.collectAtStart = false, .shouldCollect = [this] { return IsEnabled(); }}) {
  MountProber::instance().attachLogger(&log_);
}

FilesystemCollector::~FilesystemCollector() {
  // A collection waiting for statfs gives up at once; the loop's thread is joined when loop_
  // goes, but no thread that is in the kernel is ever joined.
  stopping_.request_stop();
  MountProber::instance().detachLogger(&log_);
}

void FilesystemCollector::SetMountPointFilter(const std::string& pattern) {
  Result<DeviceFilter> filter = newDeviceFilter(pattern, "");
  if (!filter) {
    log_.warn("Failed to set mount point filter", {{"error", filter.error()}});
    return;
  }
  auto next = std::make_shared<const DeviceFilter>(std::move(*filter));
  std::lock_guard lock(filtersMu_);
  mountPointFilter_ = std::move(next);
}

void FilesystemCollector::SetFSTypeFilter(const std::string& pattern) {
  Result<DeviceFilter> filter = newDeviceFilter(pattern, "");
  if (!filter) {
    log_.warn("Failed to set filesystem type filter", {{"error", filter.error()}});
    return;
  }
  auto next = std::make_shared<const DeviceFilter>(std::move(*filter));
  std::lock_guard lock(filtersMu_);
  fsTypeFilter_ = std::move(next);
}

void FilesystemCollector::Start() { loop_.Start(); }

void FilesystemCollector::Stop() {
  log_.info("Stopping filesystem metrics collection");
  stopping_.request_stop();
  loop_.Stop();
}

Result<std::vector<FilesystemStats>> FilesystemCollector::GetStats() {
  auto table = mountPointDetails(root_, log_);
  if (!table) return table.error();

  std::shared_ptr<const DeviceFilter> mountPoints;
  std::shared_ptr<const DeviceFilter> fsTypes;
  {
    std::lock_guard lock(filtersMu_);
    mountPoints = mountPointFilter_;
    fsTypes = fsTypeFilter_;
  }
  std::vector<FilesystemLabels> kept;
  kept.reserve(table->size());
  for (FilesystemLabels& entry : *table) {
    if (mountPoints->ignored(entry.mountPoint)) {
      log_.debug("Ignoring mount point", {{"mountpoint", entry.mountPoint}});
    } else if (fsTypes->ignored(entry.fsType)) {
      log_.debug("Ignoring fs type", {{"type", entry.fsType}});
    } else {
      kept.push_back(std::move(entry));
    }
  }
  return MountProber::instance().measure(kept, probe_, log_, stopping_.get_token());
}

MetricBatch FilesystemCollector::createMetrics(const std::vector<FilesystemStats>& stats) const {
  MetricBatch batch;
  batch.reserve(stats.size() * 3);
  for (const FilesystemStats& s : stats) {
    if (s.deviceError > 0) continue;
    const LabelRef labels[] = {{"device", s.labels.device},
                               {"mountpoint", s.labels.mountPoint},
                               {"fstype", s.labels.fsType},
                               {"device_error", s.deviceErrorText}};
    batch.push_back(series_.createMetric("filesystem_size_bytes", labels, s.size));
    batch.push_back(series_.createMetric("filesystem_free_bytes", labels, s.free));
    batch.push_back(series_.createMetric("filesystem_avail_bytes", labels, s.avail));
  }
  return batch;
}

std::optional<MetricBatch> FilesystemCollector::collect() {
  Result<std::vector<FilesystemStats>> stats = GetStats();
  if (!stats) {
    log_.error("Failed to collect filesystem stats", {{"error", stats.error()}});
    return std::nullopt;
  }
  MetricBatch batch = createMetrics(*stats);
  if (batch.empty()) {
    log_.warn("No filesystem metrics collected");
    return std::nullopt;
  }
  log_.debug("Collected filesystem metrics", {{"count", batch.size()}});
  return batch;
}

std::unique_ptr<FilesystemCollector> NewFilesystemCollector(const CollectorEnv& env,
                                                            FilesystemOptions options) {
  return std::make_unique<FilesystemCollector>(env, std::move(options));
}

}  // namespace halvern
