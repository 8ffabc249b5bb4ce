// Size, free and available bytes of every mounted file system that the filters keep, measured
// with statfs through the process-wide MountProber.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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
};

// The mount table of <procRoot>/1/mountinfo, or of <procRoot>/self/mountinfo when the first
// does not exist (the process table may be hidden from the agent).
Result<std::vector<FilesystemLabels>> mountPointDetails(const procfs::ProcRoot& root, Logger& log);

class FilesystemCollector final : public CollectorInterface {
 public:
  FilesystemCollector(const CollectorEnv& env, FilesystemOptions options);
  ~FilesystemCollector() override;

  std::shared_ptr<BatchQueue> GetMetricsChannel() override { return loop_.GetMetricsChannel(); }
  // Reads the mount table and measures what the filters keep; the list follows the order in
  // which the measurements completed. Fails only when the mount table cannot be read.
  Result<std::vector<FilesystemStats>> GetStats();
  bool IsEnabled() const { return enabled_.load(); }
  void SetEnabled(bool enabled) { enabled_.store(enabled); }
  // An invalid pattern is logged and the filter in place stays; an empty one lets all pass.
  void SetMountPointFilter(const std::string& pattern);
  void SetFSTypeFilter(const std::string& pattern);
  // The first collection comes one interval after Start.
  void Start() override;
  // Only signals: the loop ends, a collection waiting for statfs gives up at once.
  void Stop() override;

  // One collection with its hand-off and log lines, as the loop runs it at every tick.
  void collectAndSend() { loop_.collectAndSend(); }
  // Three series per successful measurement; failed ones yield none.
  MetricBatch createMetrics(const std::vector<FilesystemStats>& stats) const;

 private:
  class Source;
  std::optional<MetricBatch> collect();

  Logger& log_;
  SeriesBuilder series_;
  procfs::ProcRoot root_;
  ProbeSettings probe_;
  std::atomic<bool> enabled_{true};
  mutable std::mutex filtersMu_;  // the setters may run while a collection reads the filters
  std::shared_ptr<const DeviceFilter> mountPointFilter_;
  std::shared_ptr<const DeviceFilter> fsTypeFilter_;
  std::stop_source stopping_;
  PeriodicCollector loop_;  // last member: its thread is joined before the rest goes
};

// The metric queue always holds 100 batches, whatever env.capacity says.
std::unique_ptr<FilesystemCollector> NewFilesystemCollector(const CollectorEnv& env,
                                                            FilesystemOptions options = {});

}  // namespace halvern
