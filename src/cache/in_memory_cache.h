// The metric cache: batches the sender could not deliver, oldest first, bounded by an estimate
// of one KiB per series, optionally mirrored to a JSON file so they survive a restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "cache/cache_file.h"
#include "cache/metric_cache.h"
#include "cache/zoned_time.h"
#include "common/logger.h"

namespace halvern {

// Where the mirror lives; present only when the disk backup is enabled.
struct DiskBackup {
  bool enabled = true;
  std::string path;  // the directory that holds the file
};

class InMemoryCache : public MetricCache {
 public:
  // Use NewInMemoryCache, which also loads the disk file.
  InMemoryCache(std::int64_t maxSizeMB, bool diskBackup, std::string path, Logger& log,
                ZonedClock clock);

  Error Add(MetricBatch batch) override;
  Error Clear() override;
  Result<CachedSeries> Get() override;
  Error RemoveSent(const CachedSeries& sent) override;
  std::size_t Size() override;
  Error Start() override;
  Error Stop() override;

  // The sum of the held batches' sizes in whole MiB.
  std::int64_t currentSizeMB();
  // The path of the mirror file (empty without a disk backup).
  const std::string& filePath() const { return filePath_; }

  // One KiB per series, in whole MiB rounded down: 0 to 1023 series count 0.
  static std::int64_t estimateSizeMB(const MetricBatch& batch);

 private:
  friend std::unique_ptr<InMemoryCache> NewInMemoryCache(std::int64_t, bool, std::string, Logger&,
                                                         ZonedClock);
  // The mirror; each logs its own failures. saveToDisk and clearDiskBackup run with `mu` held
  // for writing; loadFromDisk takes it itself.
  void saveToDisk();
  void loadFromDisk();
  void clearDiskBackup();
  // The largest file loadFromDisk reads: far more than the cap's series take as JSON.
  std::size_t maxFileBytes() const;

  std::shared_mutex mu;  // guards every field below that changes
  std::deque<CachedMetric> metrics_;
  std::int64_t maxSizeMB_;
  std::int64_t currentSizeMB_ = 0;
  // Series held over all batches: what the cap bounds, at one KiB each. The rounded sizes alone
  // would let any number of batches below 1024 series in.
  std::uint64_t heldSeries_ = 0;
  std::unique_ptr<DiskBackup> diskBackup_;
  std::string filePath_;
  std::string chunkBuffer_;  // reused by every save, so a rewrite does not allocate afresh
  Logger& logger_;
  ZonedClock clock_;
  std::stop_source stop_;  // fired by Stop; the cache runs no task of its own
};

// A cache capped at `maxSizeMB`; with `diskBackup` it mirrors itself to
// `path`/metrics_cache.json and loads that file now. `clock` (default: the local wall clock)
// stamps each added batch.
std::unique_ptr<InMemoryCache> NewInMemoryCache(std::int64_t maxSizeMB, bool diskBackup,
                                                std::string path, Logger& log,
                                                ZonedClock clock = {});

}  // namespace halvern
