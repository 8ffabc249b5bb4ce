// Series that other programs write for the host: every *.prom file of one directory, in the
// Prometheus text format (a cron job's backup time, pending package upgrades, a RAID state),
// sent as written plus instance and job, and one gauge that says whether a file failed.
//
// The directory is input the agent does not control: it may hold many files, hostile ones, or
// sit on a file system that hangs. So a collection reads and parses on the kernel-call worker,
// never on the scheduler, within a time budget; and its log is bounded per collection.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "collector/budgeted_source.h"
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
  // Warnings about single files written per collection; past it they are only counted, in one
  // summary entry.
  std::size_t maxWarnings = 10;
  // How long one collection may take; past it the collection is skipped. Zero: nine tenths of
  // the interval, so that the skipped collection's batch still leaves before the next tick.
  Duration budget = Duration::zero();
  // Runs a collection's reading and parsing off the scheduler. Empty: the process-wide
  // kernel-call worker.
  std::function<void(std::function<void()>)> runBlocking = {};
  // Calls `fn` on the scheduler once `delay` has passed, unless the returned function is called
  // first. Empty: a timer on the collector's loop.
  BudgetTimer startTimer = {};
};

class TextfileCollector final : public MetricSource {
 public:
  TextfileCollector(const CollectorEnv& env, std::string directory, TextfileOptions options = {});
  ~TextfileCollector() override;
  TextfileCollector(const TextfileCollector&) = delete;
  TextfileCollector& operator=(const TextfileCollector&) = delete;

  std::optional<MetricBatch> collect() override { return collectTextfileMetrics(); }
  // Hands the reading to the worker and returns at once; `done` runs on the scheduler with the
  // batch, or with textfile_scrape_error 1 alone (and one warning) when the collection outlasts
  // its budget or an earlier one is still reading. Without a loop it collects at once.
  void collectAsync(Done done) override;
  // Gives up the collection under way: `done` is not called once this returns.
  void cancel() override;

  // One collection on the calling thread. The series of every *.prom file that is a regular
  // file, files in name order, series in file order; then textfile_scrape_error: 1 when the
  // directory or any file could not be read or parsed (each such file is left out whole), else
  // 0. A failed file is warned about with "Failed to read textfile" or "Failed to parse
  // textfile" and the fields `file` and `error` (the parser's reason names the line): at most
  // once per file and `maxWarnings` times in all per collection, and then one entry
  // "Textfile warnings held back" counts the rest in `repeated`. Other entries (a directory or
  // FIFO named *.prom, a file gone meanwhile) are passed over silently. A label of a file named
  // instance, job, user_uuid or machine_id, which the agent sets itself, is sent as
  // exported_<name> (with more "exported_" in front while that name is taken), as Prometheus
  // keeps a target label a scrape would overwrite. A file that repeats a series of an earlier
  // file, or would take the directory past its series bound, is left out whole too; so is one
  // with a timestamp on a sample, as node_exporter refuses them.
  MetricBatch collectTextfileMetrics();

  const std::string& directory() const { return directory_; }

  struct Scrape;  // what the worker hands back

 private:
  struct Job;

  MetricBatch report(Scrape& scrape);
  MetricBatch skipped();
  void finish(const std::shared_ptr<Job>& job);
  void overBudget(const std::shared_ptr<Job>& job);

  Logger& log_;
  RepeatFilter warn_;
  SeriesBuilder series_;
  const std::string directory_;
  TextfileOptions options_;
  EventLoop* const loop_;
  std::shared_ptr<Job> job_;  // the last collection handed to the worker; scheduler only
};

// The textfile collector in its loop.
std::unique_ptr<PeriodicCollector> NewTextfileCollector(const CollectorEnv& env,
                                                        std::string directory,
                                                        TextfileOptions options = {});

}  // namespace halvern
