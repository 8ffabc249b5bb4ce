#include "collector/textfile_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collector/budgeted_source.h"
#include "collector/metric_catalog.h"
#include "collector/registry.h"
#include "common/blocking_worker.h"
#include "common/file_util.h"
#include "config/config.h"
#include "exposition/parser.h"

namespace halvern {

const CollectorTexts kTextfileTexts{
    .start = "Starting textfile metrics collection",
    .stop = "Stopping textfile metrics collection",
    .collected = "Collected textfile metrics",
    .empty = "No textfile metrics collected",
    .sent = "Sent textfile metrics to channel",
    .full = "Metrics channel full, dropping textfile metrics",
};

namespace {

constexpr MetricName kScrapeError = MetricName::both("textfile_scrape_error");

bool reservedLabel(std::string_view name) {
  return std::find(kReservedLabelNames.begin(), kReservedLabelNames.end(), name) !=
         kReservedLabelNames.end();
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// One file (or the directory) that failed.
struct Failure {
  std::string_view message;  // a string literal
  std::string_view key;      // "file" or "directory"
  std::string path;
  Error error;
};

// What a collection reads with; copies, since the worker may outlive the collector.
struct ScrapeSettings {
  std::string directory;
  std::size_t maxFileBytes;
  std::size_t maxSeries;
  SeriesBuilder series;
};

}  // namespace

struct TextfileCollector::Scrape {
  MetricBatch batch;              // the series of the files read, without the scrape error gauge
  std::vector<Failure> failures;  // at most one per file, in name order
};

namespace {

// Reads and parses one collection; no logging. Pure apart from the file system and the clock,
// and safe on any thread. Gives up between files once `abandoned` is set.
class DirectoryScraper {
 public:
  DirectoryScraper(const ScrapeSettings& settings, TextfileCollector::Scrape& out)
      : s_(settings), out_(out), budget_(settings.maxSeries) {}

  void run(const std::atomic<bool>* abandoned) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(s_.directory.c_str()));
    if (!dir) {
      out_.failures.push_back({"Failed to read textfile directory", "directory", s_.directory,
                               Error::fromErrno(errno, "open", s_.directory)});
      return;
    }
    std::vector<std::string> names;
    errno = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the directory stream is this collection's alone
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name.ends_with(".prom")) names.emplace_back(name);
    }
    if (errno != 0) {
      out_.failures.push_back({"Failed to read textfile directory", "directory", s_.directory,
                               Error::fromErrno(errno, "read", s_.directory)});
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (abandoned != nullptr && abandoned->load(std::memory_order_relaxed)) return;
      readFile(::dirfd(dir.get()), name);
    }
  }

 private:
  void failed(std::string_view message, const std::string& path, Error err) {
    out_.failures.push_back({message, "file", path, std::move(err)});
  }

  void readFile(int dirFd, const std::string& name) {
    const std::string path = joinPath(s_.directory, name);
    // Only regular files are opened: opening a device or a FIFO someone named *.prom could have
    // effects of its own. A file renamed away meanwhile is no failure.
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, 0) != 0) {
      if (errno == ENOENT) return;
      return failed("Failed to read textfile", path, Error::fromErrno(errno, "stat", path));
    }
    if (!S_ISREG(st.st_mode)) return;
    // Writers replace a file by renaming a new one over it; the open file stays the one opened,
    // whole, whatever happens to the name while it is read.
    FileDescriptor fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
      if (errno == ENOENT) return;
      return failed("Failed to read textfile", path, Error::fromErrno(errno, "open", path));
    }
    if (::fstat(fd.get(), &st) != 0) {
      return failed("Failed to read textfile", path, Error::fromErrno(errno, "stat", path));
    }
    if (!S_ISREG(st.st_mode)) return;
    // One byte more than the bound, so that the parser sees a file that is too large.
    if (Error err = readAll(fd.get(), path, text_, s_.maxFileBytes + 1)) {
      return failed("Failed to read textfile", path, err);
    }

    exposition::Limits limits{.maxBytes = s_.maxFileBytes, .maxSeries = s_.maxSeries};
    limits.timestamps = false;
    limits.dropEmptyLabels = true;
    auto parsed = exposition::parseExposition(text_, limits);
    if (!parsed) return failed("Failed to parse textfile", path, parsed.error());
    if (parsed->series.size() > budget_) {
      return failed(
          "Failed to parse textfile", path,
          Error::make("more than " + std::to_string(s_.maxSeries) + " series in the directory"));
    }
    std::vector<std::string> keys;
    keys.reserve(parsed->series.size());
    for (const exposition::Series& series : parsed->series) {
      keys.push_back(exposition::seriesKey(series));
      if (seen_.contains(keys.back())) {
        return failed(
            "Failed to parse textfile", path,
            Error::make("series of \"" + series.name + "\" given in an earlier file too"));
      }
    }
    for (std::string& key : keys) seen_.insert(std::move(key));
    // The text output keeps the file's own TYPE and HELP lines.
    rememberTextfile(*parsed, path);

    std::vector<LabelRef> labels;
    std::vector<std::string> renamed;
    for (const exposition::Series& series : parsed->series) {
      labels.clear();
      renamed.clear();
      renamed.reserve(series.labels.size());  // the views below point into it
      for (const Label& l : series.labels) {
        if (!reservedLabel(l.name)) {
          labels.push_back({l.name, l.value});
          continue;
        }
        std::string kept = "exported_" + l.name;
        auto taken = [&](const std::string& n) {
          return std::any_of(series.labels.begin(), series.labels.end(),
                             [&](const Label& o) { return o.name == n; });
        };
        while (taken(kept)) kept.insert(0, "exported_");
        renamed.push_back(std::move(kept));
        labels.push_back({renamed.back(), l.value});
      }
      out_.batch.push_back(s_.series.createExact(series.name, labels, series.value));
    }
    budget_ -= parsed->series.size();
  }

  const ScrapeSettings& s_;
  TextfileCollector::Scrape& out_;
  std::size_t budget_;                    // series the directory may still add
  std::string text_;                      // reused read buffer
  std::unordered_set<std::string> seen_;  // the series of this collection so far
};

}  // namespace

// One collection handed to the worker. The worker and the scheduler share it; the scheduler's
// members are touched on the scheduler only.
struct TextfileCollector::Job {
  explicit Job(ScrapeSettings s) : settings(std::move(s)) {}

  const ScrapeSettings settings;
  Scrape result;                       // written by the worker before `finished`
  std::atomic<bool> finished{false};   // the worker is done with it
  std::atomic<bool> abandoned{false};  // nothing will be reported: the worker may stop early
  std::mutex mu;                       // held while the worker posts to the loop, and by cancel()
  // Scheduler only.
  std::atomic<bool> over{false};  // `done` was called, or the collection was cancelled
  Done done;
  std::function<void()> cancelTimer;
};

TextfileCollector::TextfileCollector(const CollectorEnv& env, std::string directory,
                                     TextfileOptions options)
    : log_(*env.logger),
      warn_(*env.logger, options.warnEvery, env.monotonic),
      series_(env.seriesBuilder()),
      directory_(std::move(directory)),
      options_(std::move(options)),
      loop_(env.loop) {
  if (options_.budget <= Duration::zero()) options_.budget = defaultBudget(env.interval);
  if (!options_.runBlocking) {
    options_.runBlocking = [](std::function<void()> task) {
      KernelCallWorker::instance().post(std::move(task));
    };
  }
  if (!options_.startTimer && loop_ != nullptr) options_.startTimer = loopTimer(*loop_);
}

TextfileCollector::~TextfileCollector() { cancel(); }

MetricBatch TextfileCollector::report(Scrape& scrape) {
  std::size_t written = 0;
  std::size_t heldBack = 0;
  for (const Failure& f : scrape.failures) {
    if (written == options_.maxWarnings) {
      ++heldBack;
      continue;
    }
    if (warn_.warn(f.message, {{f.key, f.path}, {"error", f.error}})) ++written;
  }
  // Only when the bound held warnings back; then it counts every failure not written in this
  // collection (those of the span's repeat filter too).
  if (heldBack > 0) {
    log_.warn("Textfile warnings held back", {{"directory", directory_},
                                              {"failed", scrape.failures.size()},
                                              {"repeated", scrape.failures.size() - written}});
  }
  MetricBatch batch = std::move(scrape.batch);
  series_.add(batch, kScrapeError, {}, scrape.failures.empty() ? 0 : 1);
  return batch;
}

MetricBatch TextfileCollector::skipped() {
  warn_.warn("Textfile collection took longer than its budget, skipped",
             {{"directory", directory_}, {"budget", options_.budget}});
  MetricBatch batch;
  series_.add(batch, kScrapeError, {}, 1);
  return batch;
}

MetricBatch TextfileCollector::collectTextfileMetrics() {
  const ScrapeSettings settings{directory_, options_.maxFileBytes, options_.maxSeries, series_};
  Scrape scrape;
  DirectoryScraper(settings, scrape).run(nullptr);
  return report(scrape);
}

void TextfileCollector::collectAsync(Done done) {
  if (loop_ == nullptr) {
    done(collectTextfileMetrics());
    return;
  }
  // An earlier collection still reading (a hung file system) keeps its thread; no second one
  // joins it.
  if (job_ && !job_->finished.load(std::memory_order_acquire)) {
    done(skipped());
    return;
  }
  auto job = std::make_shared<Job>(
      ScrapeSettings{directory_, options_.maxFileBytes, options_.maxSeries, series_});
  job->done = std::move(done);
  job_ = job;
  job->cancelTimer = options_.startTimer(options_.budget, [this, job] { overBudget(job); });
  options_.runBlocking([this, job, loop = loop_] {
    DirectoryScraper(job->settings, job->result).run(&job->abandoned);
    // Under the lock that cancel() takes: once it has returned, the loop is not touched here.
    std::lock_guard lock(job->mu);
    if (!job->abandoned.load()) {
      // `this` is used only while the job is not over: cancel(), which the collector's stop
      // runs on the scheduler before the source goes, marks it over first.
      loop->post([this, job] {
        if (!job->over.load()) finish(job);
      });
    }
    // Set last: a job seen finished no longer touches the loop.
    job->finished.store(true, std::memory_order_release);
  });
}

void TextfileCollector::finish(const std::shared_ptr<Job>& job) {
  if (job->over.exchange(true)) return;
  // The timer goes here, on the scheduler, never with the job on the worker.
  if (job->cancelTimer) std::exchange(job->cancelTimer, nullptr)();
  MetricBatch batch = report(job->result);
  // `done` holds the collector's loop state, which holds this collector: it must not stay
  // behind in the job.
  Done done = std::exchange(job->done, nullptr);
  done(std::move(batch));
}

void TextfileCollector::overBudget(const std::shared_ptr<Job>& job) {
  if (job->over.exchange(true)) return;
  job->cancelTimer = nullptr;  // it has fired
  job->abandoned.store(true);
  Done done = std::exchange(job->done, nullptr);
  done(skipped());
}

void TextfileCollector::cancel() {
  if (!job_) return;
  job_->over = true;
  {
    std::lock_guard lock(job_->mu);
    job_->abandoned.store(true);
  }
  job_->done = nullptr;
  if (job_->cancelTimer) std::exchange(job_->cancelTimer, nullptr)();
}

std::unique_ptr<PeriodicCollector> NewTextfileCollector(const CollectorEnv& env,
                                                        std::string directory,
                                                        TextfileOptions options) {
  return std::make_unique<PeriodicCollector>(
      std::make_unique<TextfileCollector>(env, std::move(directory), std::move(options)),
      kTextfileTexts, env);
}

std::unique_ptr<PeriodicCollector> buildTextfileCollector(const CollectorEnv& env,
                                                          const TextfileConfig& textfile) {
  // Without a directory there is nothing to read: the collector is simply not there.
  if (!textfile.Enabled || textfile.Directory.empty()) return nullptr;
  return NewTextfileCollector(env, textfile.Directory);
}

}  // namespace halvern
