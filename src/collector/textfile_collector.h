// Series that other programs write for the host: every *.prom file of one directory, in the
// Prometheus text format (a cron job's backup time, pending package upgrades, a RAID state),
// sent as written plus instance and job, and one gauge that says whether a file failed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "collector/periodic_collector.h"
#include "collector/series_builder.h"
#include "common/logger.h"
#include "common/repeat_filter.h"

namespace halvern {

extern const CollectorTexts kTextfileTexts;

struct TextfileOptions {
  std::size_t maxFileBytes = 1 << 20;  // a larger file is refused as a whole
  std::size_t maxSeries = 10000;       // per directory; a file that would pass it is refused
  // The same warning (same file, same reason) is written once per this span: the scrape error
  // gauge reports the state at every collection, the log need not.
  Duration warnEvery = std::chrono::hours(1);
};

class TextfileCollector final : public MetricSource {
 public:
  TextfileCollector(const CollectorEnv& env, std::string directory, TextfileOptions options = {});

  std::optional<MetricBatch> collect() override { return collectTextfileMetrics(); }

  // The series of every *.prom file that is a regular file, files in name order, series in file
  // order; then textfile_scrape_error: 1 when the directory or any file could not be read or
  // parsed (each such file is left out whole, with the warning "Failed to read textfile" or
  // "Failed to parse textfile" and the fields `file` and `error`), else 0. Other entries (a
  // directory or FIFO named *.prom, a file gone meanwhile) are passed over silently. A label of
  // a file named instance, job, user_uuid or machine_id, which the agent sets itself, is sent as
  // exported_<name>, as Prometheus keeps a target label a scrape would overwrite. A file that
  // repeats a series of an earlier file, or would take the directory past its series bound, is
  // left out whole too.
  MetricBatch collectTextfileMetrics();

  const std::string& directory() const { return directory_; }

 private:
  enum class Outcome { kRead, kSkipped, kFailed };
  Outcome readFile(int dirFd, const std::string& name, MetricBatch& batch, std::size_t& budget);

  RepeatFilter warn_;
  SeriesBuilder series_;
  const std::string directory_;
  const TextfileOptions options_;
  std::string text_;                      // reused read buffer
  std::unordered_set<std::string> seen_;  // the series of one collection so far
};

// The textfile collector in its loop.
std::unique_ptr<PeriodicCollector> NewTextfileCollector(const CollectorEnv& env,
                                                        std::string directory,
                                                        TextfileOptions options = {});

}  // namespace halvern
