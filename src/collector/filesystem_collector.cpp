#include "collector/filesystem_collector.h"

#include <cerrno>

#include "collector/registry.h"
#include "config/config.h"

namespace halvern {
namespace {

constexpr std::size_t kFilesystemCapacity = 100;

// The collection logs its own "collected" and "empty" lines (an empty batch is never handed
// over), so the loop runs in its short form and adds only the hand-off lines.
constexpr CollectorTexts kFilesystemTexts{
    .start = "Starting filesystem metrics collection (linux)",
    .stop = "Stopping filesystem metrics collection",
    .collected = "",
    .empty = "",
    .sent = "Sent filesystem metrics to channel",
    .full = "Metrics channel full, dropping filesystem metrics",
};

// statfs of a mount point goes to where the agent sees it: below the host's root.
StatfsFunction rootedStatfs(StatfsFunction statfs, const std::string& rootPath) {
  if (rootPath.find_first_not_of('/') == std::string::npos) return statfs;
  return [statfs = std::move(statfs), rootPath](const char* path, struct statfs* out) {
    return statfs(procfs::rootedPath(rootPath, path).c_str(), out);
  };
}

CollectorEnv withFixedCapacity(CollectorEnv env) {
  env.capacity = kFilesystemCapacity;
  return env;
}

DeviceFilter filterOr(const std::string& pattern, const char* builtIn, Logger& log,
                      std::string_view failure) {
  if (!pattern.empty()) {
    Result<DeviceFilter> filter = NewDeviceFilter(pattern, "");
    if (filter) return std::move(*filter);
    log.warn(failure, {{"error", filter.error()}});
  }
  Result<DeviceFilter> filter = NewDeviceFilter(builtIn, "");
  // The built-in patterns are constants; one that does not compile is a programming error.
  if (!filter) std::abort();
  return std::move(*filter);
}

}  // namespace

// ---- mount table ----

const MountTable& MountTableReader::read(Logger& log) {
  // The kernel marks its mount table with POLLPRI (and POLLERR) after every change; until then
  // the table read last is still the table.
  if (watched_ && !watched_->changed()) return table_;
  if (Error err = load(log)) {
    watched_.reset();
    table_ = err;
  }
  return table_;
}

Error MountTableReader::load(Logger& log) {
  std::optional<procfs::ProcFile> opened;
  if (!watched_) {
    auto file = root_.openFile("1/mountinfo");
    if (!file && file.error().sysErrno() == ENOENT) {
      log.debug("Reading root mounts failed, falling back to self mounts", {{"err", file.error()}});
      file = root_.openFile("self/mountinfo");
    }
    if (!file) return file.error();
    opened = std::move(*file);
  }
  procfs::ProcFile& table = watched_ ? *watched_ : *opened;
  if (Error err = table.readAll(text_)) return err;
  table_ = procfs::parseFilesystemLabels(text_);
  if (table_.ok()) {
    for (FilesystemLabels& entry : *table_) {
      entry.mountPoint = procfs::hostMountPoint(entry.mountPoint, rootPath_);
    }
  }
  // Only the kernel's own file reports its changes; a fixture or any other file is read anew
  // every time.
  if (!table.isKernelFile() || !table_.ok()) {
    watched_.reset();
  } else if (opened) {
    watched_ = std::move(opened);
  }
  return {};
}

// ---- source ----

FilesystemSource::FilesystemSource(const CollectorEnv& env, FilesystemOptions options)
    : log_(*env.logger),
      series_(env.seriesBuilder()),
      loop_(env.loop),
      probe_{rootedStatfs(std::move(options.statfs), env.rootPath), options.stuckTimeout},
      mountPointFilter_(filterOr(options.mountPointsExclude, kDefaultMountPointsExclude, log_,
                                 "Failed to set mount point filter")),
      fsTypeFilter_(filterOr(options.fsTypesExclude, kDefaultFSTypesExclude, log_,
                             "Failed to set filesystem type filter")),
      mounts_(env.procRoot, env.rootPath) {
  MountProber::instance().attachLogger(&log_);
}

FilesystemSource::~FilesystemSource() {
  // A measurement still waiting for statfs gives up; no thread in the kernel is ever joined.
  cancel();
  MountProber::instance().detachLogger(&log_);
}

void FilesystemSource::setMountPointFilter(const std::string& pattern) {
  Result<DeviceFilter> filter = NewDeviceFilter(pattern, "");
  if (!filter) {
    log_.warn("Failed to set mount point filter", {{"error", filter.error()}});
    return;
  }
  mountPointFilter_ = std::move(*filter);
}

void FilesystemSource::setFsTypeFilter(const std::string& pattern) {
  Result<DeviceFilter> filter = NewDeviceFilter(pattern, "");
  if (!filter) {
    log_.warn("Failed to set filesystem type filter", {{"error", filter.error()}});
    return;
  }
  fsTypeFilter_ = std::move(*filter);
}

Result<std::vector<FilesystemLabels>> FilesystemSource::keptMounts() {
  const MountTable& table = mounts_.read(log_);
  if (!table) return table.error();
  std::vector<FilesystemLabels> kept;
  kept.reserve(table->size());
  for (const FilesystemLabels& entry : *table) {
    if (mountPointFilter_.ignored(entry.mountPoint)) {
      log_.debug("Ignoring mount point", {{"mountpoint", entry.mountPoint}});
    } else if (fsTypeFilter_.ignored(entry.fsType)) {
      log_.debug("Ignoring fs type", {{"type", entry.fsType}});
    } else {
      kept.push_back(entry);
    }
  }
  return kept;
}

Result<std::vector<FilesystemStats>> FilesystemSource::getStats() {
  auto kept = keptMounts();
  if (!kept) return kept.error();
  return MountProber::instance().measure(*kept, probe_, log_);
}

MetricBatch FilesystemSource::createMetrics(const std::vector<FilesystemStats>& stats) const {
  MetricBatch batch;
  batch.reserve(stats.size() * 7);
  for (const FilesystemStats& s : stats) {
    // The node exporter's order is device, fstype, mountpoint; device_error is the halvern
    // naming's own and comes after the standard labels. The node naming says whether a
    // measurement failed in a series of its own, sent for failed measurements too.
    const LabelRef labels[] = {{"device", s.labels.device},
                               {"mountpoint", s.labels.mountPoint, LabelIn::kHalvern},
                               {"fstype", s.labels.fsType},
                               {"mountpoint", s.labels.mountPoint, LabelIn::kNode},
                               {"device_error", s.deviceErrorText, LabelIn::kHalvern}};
    series_.add(batch, {.halvern = {}, .node = "filesystem_device_error"}, labels,
                s.deviceError > 0 ? 1 : 0);
    if (s.deviceError > 0) continue;
    series_.add(batch, MetricName::both("filesystem_size_bytes"), labels, s.size);
    series_.add(batch, MetricName::both("filesystem_free_bytes"), labels, s.free);
    series_.add(batch, MetricName::both("filesystem_avail_bytes"), labels, s.avail);
    series_.add(batch, MetricName::both("filesystem_files"), labels, s.files);
    series_.add(batch, MetricName::both("filesystem_files_free"), labels, s.filesFree);
    series_.add(batch, MetricName::both("filesystem_readonly"), labels, s.readonly);
  }
  return batch;
}

std::optional<MetricBatch> FilesystemSource::finish(
    const Result<std::vector<FilesystemStats>>& stats) {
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

std::optional<MetricBatch> FilesystemSource::collect() {
  if (!isEnabled()) return std::nullopt;
  return finish(getStats());
}

void FilesystemSource::collectAsync(Done done) {
  if (!isEnabled() || loop_ == nullptr) {
    done(collect());
    return;
  }
  auto kept = keptMounts();
  if (!kept) {
    done(finish(kept.error()));
    return;
  }
  measuring_ = MountProber::instance().measureAsync(
      *kept, probe_, log_, *loop_,
      [this, done = std::move(done)](std::vector<FilesystemStats> stats) {
        // Runs on the scheduler while this source lives: cancel() stops it from coming.
        done(finish(std::move(stats)));
      });
}

void FilesystemSource::cancel() {
  if (measuring_) measuring_->cancel();
}

// ---- collector ----

FilesystemCollector::FilesystemCollector(const CollectorEnv& env, FilesystemOptions options)
    : PeriodicCollector(std::make_unique<FilesystemSource>(env, std::move(options)),
                        kFilesystemTexts, withFixedCapacity(env),
                        LoopOptions{.collectAtStart = false}),
      fs_(static_cast<FilesystemSource&>(source())) {}

std::unique_ptr<FilesystemCollector> NewFilesystemCollector(const CollectorEnv& env,
                                                            FilesystemOptions options) {
  return std::make_unique<FilesystemCollector>(env, std::move(options));
}

std::unique_ptr<PeriodicCollector> buildFilesystemCollector(const CollectorEnv& env,
                                                            const FilesystemConfig& fs) {
  if (!fs.Enabled) {
    env.logger->warn("Filesystem collector is disabled in configuration");
    return nullptr;
  }
  FilesystemOptions options;
  options.mountPointsExclude = fs.MountPointsExclude;
  options.fsTypesExclude = fs.FSTypesExclude;
  return NewFilesystemCollector(env, std::move(options));
}

}  // namespace halvern
