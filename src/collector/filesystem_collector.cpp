#include "collector/filesystem_collector.h"
#include "collector/registry.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_util.h"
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

CollectorEnv withFixedCapacity(CollectorEnv env) {
  env.capacity = kFilesystemCapacity;
  return env;
}

DeviceFilter filterOr(const std::string& pattern, const char* builtIn, Logger& log,
                      std::string_view failure) {
  if (!pattern.empty()) {
    Result<DeviceFilter> filter = newDeviceFilter(pattern, "");
    if (filter) return std::move(*filter);
    log.warn(failure, {{"error", filter.error()}});
  }
  Result<DeviceFilter> filter = newDeviceFilter(builtIn, "");
  // The built-in patterns are constants; one that does not compile is a programming error.
  if (!filter) std::abort();
  return std::move(*filter);
}

// Reads the whole of an open file from its start.
Error readFd(int fd, const std::string& path, std::string& out) {
  out.clear();
  if (::lseek(fd, 0, SEEK_SET) < 0) return Error::fromErrno(errno, "read", path);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read", path);
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// ---- mount table ----

MountTableReader::~MountTableReader() { closeFile(); }

void MountTableReader::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

const MountTable& MountTableReader::read(Logger& log) {
  if (fd_ >= 0) {
    // The kernel marks its mount table with POLLPRI (and POLLERR) after every change; until then
    // the table read last is still the table.
    pollfd p{fd_, POLLPRI, 0};
    if (::poll(&p, 1, 0) == 0) return table_;
  }
  if (Error err = load(log)) {
    closeFile();
    table_ = err;
  }
  return table_;
}

Error MountTableReader::load(Logger& log) {
  auto openTable = [&](const std::string& path, int& fd) -> Error {
    if (fd_ >= 0) {
      fd = fd_;
      return {};
    }
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Error::fromErrno(errno, "open", path);
    return {};
  };
  const std::string root = joinPath(procRoot_, "1/mountinfo");
  std::string path = root;
  int fd = -1;
  Error err = openTable(path, fd);
  if (err && err.sysErrno() == ENOENT) {
    log.debug("Reading root mounts failed, falling back to self mounts", {{"err", err}});
    path = joinPath(procRoot_, "self/mountinfo");
    err = openTable(path, fd);
  }
  if (!err) err = readFd(fd, path, text_);
  if (err) {
    if (fd >= 0 && fd != fd_) ::close(fd);
    return err;
  }
  table_ = procfs::parseFilesystemLabels(text_);
  // Only the kernel's own file reports its changes; a fixture or any other file is read anew
  // every time.
  struct statfs fs {};
  const bool kernelTable = ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC && table_.ok();
  if (kernelTable) {
    fd_ = fd;
  } else if (fd != fd_) {
    ::close(fd);
  } else {
    closeFile();
  }
  return {};
}

// ---- source ----

FilesystemSource::FilesystemSource(const CollectorEnv& env, FilesystemOptions options)
    : log_(*env.logger),
      series_(env.seriesBuilder()),
      loop_(env.loop),
      probe_{std::move(options.statfs), options.stuckTimeout},
      mountPointFilter_(filterOr(options.mountPointsExclude, kDefaultMountPointsExclude, log_,
                                 "Failed to set mount point filter")),
      fsTypeFilter_(filterOr(options.fsTypesExclude, kDefaultFSTypesExclude, log_,
                             "Failed to set filesystem type filter")),
      mounts_(env.procRoot) {
  MountProber::instance().attachLogger(&log_);
}

FilesystemSource::~FilesystemSource() {
  // A measurement still waiting for statfs gives up; no thread in the kernel is ever joined.
  cancel();
  MountProber::instance().detachLogger(&log_);
}

void FilesystemSource::SetMountPointFilter(const std::string& pattern) {
  Result<DeviceFilter> filter = newDeviceFilter(pattern, "");
  if (!filter) {
    log_.warn("Failed to set mount point filter", {{"error", filter.error()}});
    return;
  }
  mountPointFilter_ = std::move(*filter);
}

void FilesystemSource::SetFSTypeFilter(const std::string& pattern) {
  Result<DeviceFilter> filter = newDeviceFilter(pattern, "");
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

Result<std::vector<FilesystemStats>> FilesystemSource::GetStats() {
  auto kept = keptMounts();
  if (!kept) return kept.error();
  return MountProber::instance().measure(*kept, probe_, log_);
}

MetricBatch FilesystemSource::createMetrics(const std::vector<FilesystemStats>& stats) const {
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
  if (!IsEnabled()) return std::nullopt;
  return finish(GetStats());
}

void FilesystemSource::collectAsync(Done done) {
  if (!IsEnabled() || loop_ == nullptr) {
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
                                                            const Config& config,
                                                            const CollectorContext&) {
  const FilesystemConfig& fs = config.Collector.Filesystem;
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
