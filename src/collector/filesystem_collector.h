// Size, free and available bytes, inodes, free inodes and the read-only flag of every mounted
// file system that the filters keep, measured with one statfs call through the process-wide
// MountProber.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/device_filter.h"
#include "collector/mount_prober.h"
#include "collector/periodic_collector.h"
#include "collector/series_builder.h"
#include "common/logger.h"
#include "common/result.h"
#include "procfs/mountinfo.h"
#include "procfs/proc_root.h"

namespace halvern {

struct FilesystemOptions {
  StatfsFunction statfs = ::statfs;
  // How long a collection waits for one statfs call before it marks the mount point stuck.
  Duration stuckTimeout = std::chrono::seconds(5);
  // The filters; empty: the built-in expressions (the configuration's defaults).
  std::string mountPointsExclude;
  std::string fsTypesExclude;
};

using MountTable = Result<std::vector<FilesystemLabels>>;

// The mount table of <procRoot>/1/mountinfo, or of <procRoot>/self/mountinfo when the first
// does not exist (the process table may be hidden from the agent), its mount points as the host
// sees them when the host's root is at `rootPath`. The kernel's own table is read again only
// after the kernel reports a change of it; any other file at every call.
class MountTableReader {
 public:
  explicit MountTableReader(std::string procRoot, std::string rootPath = "/")
      : root_(std::move(procRoot)), rootPath_(std::move(rootPath)) {}

  const MountTable& read(Logger& log);

 private:
  Error load(Logger& log);

  const procfs::ProcRoot root_;
  const std::string rootPath_;
  std::optional<procfs::ProcFile> watched_;  // the open table while the kernel reports changes
  std::string text_;                         // reused read buffer
  MountTable table_ = std::vector<FilesystemLabels>{};
};

// The collection of one machine's file systems; runs in a PeriodicCollector.
class FilesystemSource final : public MetricSource {
 public:
  FilesystemSource(const CollectorEnv& env, FilesystemOptions options);
  ~FilesystemSource() override;

  // Reads the mount table and measures what the filters keep, waiting on this thread; the list
  // follows the order in which the measurements completed. Fails only when the mount table
  // cannot be read.
  Result<std::vector<FilesystemStats>> getStats();
  bool isEnabled() const { return enabled_.load(); }
  void setEnabled(bool enabled) { enabled_.store(enabled); }
  // An invalid pattern is logged and the filter in place stays; an empty one lets all pass.
  void setMountPointFilter(const std::string& pattern);
  void setFsTypeFilter(const std::string& pattern);
  // Six series per successful measurement (size, free, avail, files, files_free, readonly);
  // failed ones yield none. The node naming adds filesystem_device_error (0, or 1 for a failed
  // measurement, which has no other series) before them.
  MetricBatch createMetrics(const std::vector<FilesystemStats>& stats) const;

  std::optional<MetricBatch> collect() override;
  void collectAsync(Done done) override;
  void cancel() override;

 private:
  Result<std::vector<FilesystemLabels>> keptMounts();
  std::optional<MetricBatch> finish(const Result<std::vector<FilesystemStats>>& stats);

  Logger& log_;
  SeriesBuilder series_;
  EventLoop* loop_;
  ProbeSettings probe_;
  std::atomic<bool> enabled_{true};
  // Filters and the table are used by one collection at a time, on the scheduler (or on the
  // caller of GetStats in tests and one-shot runs).
  DeviceFilter mountPointFilter_;
  DeviceFilter fsTypeFilter_;
  MountTableReader mounts_;
  std::unique_ptr<MountProber::Measurement> measuring_;
};

// The filesystem collector: a PeriodicCollector whose first collection comes one interval after
// Start, with the filesystem operations at hand.
class FilesystemCollector final : public PeriodicCollector {
 public:
  FilesystemCollector(const CollectorEnv& env, FilesystemOptions options);

  Result<std::vector<FilesystemStats>> getStats() { return fs_.getStats(); }
  bool isEnabled() const { return fs_.isEnabled(); }
  void setEnabled(bool enabled) { fs_.setEnabled(enabled); }
  void setMountPointFilter(const std::string& pattern) { fs_.setMountPointFilter(pattern); }
  void setFsTypeFilter(const std::string& pattern) { fs_.setFsTypeFilter(pattern); }
  MetricBatch createMetrics(const std::vector<FilesystemStats>& stats) const {
    return fs_.createMetrics(stats);
  }

 private:
  FilesystemSource& fs_;
};

// The metric queue always holds 100 batches, whatever env.capacity says.
std::unique_ptr<FilesystemCollector> NewFilesystemCollector(const CollectorEnv& env,
                                                            FilesystemOptions options = {});

}  // namespace halvern
