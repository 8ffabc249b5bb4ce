#include "collector/textfile_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <vector>

#include "collector/metric_catalog.h"
#include "collector/registry.h"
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

}  // namespace

TextfileCollector::TextfileCollector(const CollectorEnv& env, std::string directory,
                                     TextfileOptions options)
    : warn_(*env.logger, options.warnEvery, env.monotonic),
      series_(env.seriesBuilder()),
      directory_(std::move(directory)),
      options_(options) {}

TextfileCollector::Outcome TextfileCollector::readFile(int dirFd, const std::string& name,
                                                       MetricBatch& batch, std::size_t& budget) {
  const std::string path = joinPath(directory_, name);
  auto failed = [&](std::string_view message, const Error& err) {
    warn_.warn(message, {{"file", path}, {"error", err}});
    return Outcome::kFailed;
  };
  // Only regular files are opened: opening a device or a FIFO someone named *.prom could have
  // effects of its own. A file renamed away meanwhile is no failure.
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, 0) != 0) {
    if (errno == ENOENT) return Outcome::kSkipped;
    return failed("Failed to read textfile", Error::fromErrno(errno, "stat", path));
  }
  if (!S_ISREG(st.st_mode)) return Outcome::kSkipped;
  // Writers replace a file by renaming a new one over it; the open file stays the one opened,
  // whole, whatever happens to the name while it is read.
  FileDescriptor fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Outcome::kSkipped;
    return failed("Failed to read textfile", Error::fromErrno(errno, "open", path));
  }
  if (::fstat(fd.get(), &st) != 0) {
    return failed("Failed to read textfile", Error::fromErrno(errno, "stat", path));
  }
  if (!S_ISREG(st.st_mode)) return Outcome::kSkipped;
  // One byte more than the bound, so that the parser sees a file that is too large.
  if (Error err = readAll(fd.get(), path, text_, options_.maxFileBytes + 1)) {
    return failed("Failed to read textfile", err);
  }

  auto parsed = exposition::parseExposition(
      text_, exposition::Limits{options_.maxFileBytes, options_.maxSeries});
  if (!parsed) return failed("Failed to parse textfile", parsed.error());
  if (parsed->series.size() > budget) {
    return failed("Failed to parse textfile",
                  Error::make("more than " + std::to_string(options_.maxSeries) +
                              " series in the directory"));
  }
  std::vector<std::string> keys;
  keys.reserve(parsed->series.size());
  for (const exposition::Series& s : parsed->series) {
    keys.push_back(exposition::seriesKey(s));
    if (seen_.contains(keys.back())) {
      return failed("Failed to parse textfile",
                    Error::make("series of \"" + s.name + "\" given in an earlier file too"));
    }
  }
  for (std::string& key : keys) seen_.insert(std::move(key));
  // The text output keeps the file's own TYPE and HELP lines.
  rememberTextfile(*parsed, path);

  std::vector<LabelRef> labels;
  std::vector<std::string> renamed;
  for (const exposition::Series& s : parsed->series) {
    labels.clear();
    renamed.clear();
    renamed.reserve(s.labels.size());  // the views below point into it
    for (const Label& l : s.labels) {
      if (!reservedLabel(l.name)) {
        labels.push_back({l.name, l.value});
        continue;
      }
      std::string kept = "exported_" + l.name;
      auto taken = [&](const std::string& n) {
        return std::any_of(s.labels.begin(), s.labels.end(),
                           [&](const Label& o) { return o.name == n; });
      };
      while (taken(kept)) kept.insert(0, "exported_");
      renamed.push_back(std::move(kept));
      labels.push_back({renamed.back(), l.value});
    }
    batch.push_back(series_.createExact(s.name, labels, s.value, s.timestampMs));
  }
  budget -= parsed->series.size();
  return Outcome::kRead;
}

MetricBatch TextfileCollector::collectTextfileMetrics() {
  MetricBatch batch;
  seen_.clear();
  bool failure = false;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory_.c_str()));
  if (!dir) {
    warn_.warn("Failed to read textfile directory",
               {{"directory", directory_}, {"error", Error::fromErrno(errno, "open", directory_)}});
    failure = true;
  } else {
    std::vector<std::string> names;
    errno = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the directory stream is this collection's alone
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name.ends_with(".prom")) names.emplace_back(name);
    }
    if (errno != 0) {
      warn_.warn(
          "Failed to read textfile directory",
          {{"directory", directory_}, {"error", Error::fromErrno(errno, "read", directory_)}});
      failure = true;
    }
    std::sort(names.begin(), names.end());
    std::size_t budget = options_.maxSeries;
    for (const std::string& name : names) {
      failure = readFile(::dirfd(dir.get()), name, batch, budget) == Outcome::kFailed || failure;
    }
  }
  series_.add(batch, kScrapeError, {}, failure ? 1 : 0);
  return batch;
}

std::unique_ptr<PeriodicCollector> NewTextfileCollector(const CollectorEnv& env,
                                                        std::string directory,
                                                        TextfileOptions options) {
  return std::make_unique<PeriodicCollector>(
      std::make_unique<TextfileCollector>(env, std::move(directory), options), kTextfileTexts, env);
}

std::unique_ptr<PeriodicCollector> buildTextfileCollector(const CollectorEnv& env,
                                                          const Config& config,
                                                          const CollectorContext&) {
  const TextfileConfig& textfile = config.Collector.Textfile;
  // Without a directory there is nothing to read: the collector is simply not there.
  if (!textfile.Enabled || textfile.Directory.empty()) return nullptr;
  return NewTextfileCollector(env, textfile.Directory);
}

}  // namespace halvern
