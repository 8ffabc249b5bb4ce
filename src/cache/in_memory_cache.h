// The metric cache: batches the sender could not deliver, oldest first, bounded by the bytes their
// series take in the mirror's JSON, optionally mirrored to that file so they survive a restart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "cache/cache_file.h"
#include "cache/metric_cache.h"
#include "common/duration.h"
#include "common/logger.h"
#include "common/repeat_filter.h"
#include "common/text.h"

namespace halvern {

// Where the cache takes the time of an addition from; tests pass a fixed one.
using ZonedClock = std::function<ZonedTime()>;

// Runs `fn` once, `delay` from now, on the caller's event loop. `fn` may run after the cache is
// gone (it then does nothing), and it writes the mirror file, so it belongs on a thread that may
// wait on the disk.
using FlushScheduler = std::function<void(Duration delay, std::function<void()> fn)>;

struct CacheOptions {
  ZonedClock clock;  // stamps each added batch; empty: the local wall clock
  // Without a scheduler every change rewrites the mirror at once. With one, a change marks the
  // mirror stale and schedules a single rewrite `flushDelay` later, so a busy cache writes its
  // file at most once per delay.
  FlushScheduler scheduleFlush;
  Duration flushDelay = std::chrono::seconds(1);
  // False for a cache that is about to adopt the batches of the one it replaces (which hold the
  // file's content already).
  bool loadFile = true;
  // Called once per batch evicted for the cap, with its series count, after the cache's lock is
  // released.
  std::function<void(std::size_t series)> onEvicted;
  // Evictions are warned about in one entry per addition, with the batches and series evicted;
  // the same entry again within this span is held back and summed into the next one written.
  Duration evictionLogEvery = std::chrono::minutes(1);
};

// What the cache holds now.
struct CacheStats {
  std::size_t batches = 0;
  std::size_t series = 0;
  // The bytes the held series take in the mirror's JSON: what the cap bounds, and a measure of
  // the memory the cached data takes, without the containers' own overhead.
  std::uint64_t bytes = 0;
  // The earliest sample timestamp (ms since the epoch) of the oldest batch held; 0 when empty.
  // How far behind delivery is, in the samples' own time.
  std::int64_t oldestSampleMs = 0;
};

// Where the mirror lives; present only when the disk backup is enabled.
struct DiskBackup {
  // Cleared when another cache adopts this one's batches: from then on the file is the other's.
  std::atomic<bool> enabled = true;
  std::string path;  // the directory that holds the file
};

class InMemoryCache : public MetricCache {
 public:
  // Use NewInMemoryCache, which also loads the disk file.
  InMemoryCache(std::int64_t maxSizeMB, bool diskBackup, std::string path, Logger& log,
                CacheOptions options = {});
  // Writes a pending change of the mirror first.
  ~InMemoryCache() override;
  InMemoryCache(const InMemoryCache&) = delete;
  InMemoryCache& operator=(const InMemoryCache&) = delete;

  void add(MetricBatch batch) override;
  void clear() override;
  Result<CachedSeries> get() override;
  void removeSent(const CachedSeries& sent) override;
  std::vector<std::shared_ptr<const MetricBatch>> replace(
      const std::shared_ptr<const MetricBatch>& batch, std::vector<MetricBatch> pieces) override;
  // With the mirror on, `batch` is written to it beside the cached batches (after them) until
  // the hold goes.
  std::shared_ptr<MirrorHold> holdUntilConfirmed(const MetricBatch& batch) override;
  std::size_t size() override;
  void start() override;
  // Writes a pending change of the mirror at once.
  void stop() override;

  // Moves every batch of `old` (the cache this one replaces) in front of this cache's own,
  // oldest first, evicting for this cache's cap as add does; `old` is left empty and no longer
  // writes its file. The batches held in `old`'s mirror are held in this one's from now on, and
  // their holds release them here. A mirror file of `old` that is not this cache's file is removed:
  // its content lives here now, and this cache mirrors it to its own file.
  void adoptFrom(InMemoryCache& old);

  CacheStats stats();

  // The sum of the held batches' sizes in whole MiB.
  std::int64_t currentSizeMB();
  // The path of the mirror file (empty without a disk backup).
  const std::string& filePath() const { return filePath_; }

  // estimateBytes in whole MiB rounded down.
  static std::int64_t estimateSizeMB(const MetricBatch& batch);
  // The bytes the batch's series take in the mirror's JSON: what the cap bounds.
  static std::uint64_t estimateBytes(const MetricBatch& batch);

 private:
  friend std::unique_ptr<InMemoryCache> NewInMemoryCache(std::int64_t, bool, std::string, Logger&,
                                                         CacheOptions);
  // Ties scheduled writes to a living cache: the destructor clears `cache` under `mu`, and a
  // scheduled write holds `mu` while it runs.
  struct FlushToken {
    std::mutex mu;
    InMemoryCache* cache;
  };

  // Ties the holds handed out to the cache that now mirrors their batches: the destructor (or an
  // adoption) repoints `cache` under `mu`, and a hold that goes holds `mu` while it releases.
  struct HoldOwner {
    std::mutex mu;
    InMemoryCache* cache;
  };
  class Hold;
  void release(std::uint64_t id);

  // What one change evicted.
  struct Evictions {
    std::vector<std::size_t> series;  // per batch
    std::uint64_t bytes = 0;

    std::uint64_t totalSeries() const {
      std::uint64_t n = 0;
      for (std::size_t s : series) n += s;
      return n;
    }
  };

  std::uint64_t capBytes() const;
  // Drops the oldest batches, with `mu` held, while more than the cap is held and more than the
  // newest batch is left.
  void evictLocked(Evictions& evicted);
  void appendLocked(CachedMetric cm);
  // Counts the evictions and, with `warn`, logs them in one entry; without `mu` held.
  void notifyEvicted(const Evictions& evicted, bool warn);

  // The mirror. loadFromDisk fills the new cache; changed() brings the file up to date after a
  // change, now or through the scheduler; flushNow writes (or removes, for an empty cache) the
  // content as it is when it runs. Each logs its own failures.
  void loadFromDisk();
  void changed();
  void flushScheduled();
  void flushNow();
  void saveToDisk(const std::deque<CachedMetric>& batches);
  void clearDiskBackup();

  std::shared_mutex mu;  // guards every field below that changes
  std::deque<CachedMetric> metrics_;
  std::int64_t maxSizeMB_;
  std::int64_t currentSizeMB_ = 0;
  std::uint64_t heldSeries_ = 0;
  // What the cap bounds: the exact bytes, since the rounded sizes alone would let any number of
  // batches below one MiB in.
  std::uint64_t heldBytes_ = 0;
  bool dirty_ = false;         // the file lags behind the content
  bool flushPending_ = false;  // a scheduled write has not run yet
  std::unique_ptr<DiskBackup> diskBackup_;
  std::string filePath_;
  Logger& logger_;
  CacheOptions options_;
  RepeatFilter evictionLog_;
  // Taken before `mu` (and after a hold owner's `mu`) by whatever writes or removes the file, so
  // writes land in the order their content was taken.
  std::mutex writeMu_;
  std::string chunkBuffer_;            // under writeMu_; reused by every save
  std::shared_ptr<FlushToken> token_;  // shared with scheduled writes, which hold it weakly
  // Batches on their way to the gateway, by hold, in the order they were held; mirrored after
  // `metrics_`, not counted in the sizes or the cap. Under `mu`.
  std::map<std::uint64_t, CachedMetric> unconfirmed_;
  // The first is this cache's own; the others came with adopted holds. Holds keep them weakly.
  std::vector<std::shared_ptr<HoldOwner>> holdOwners_;
  std::stop_source stop_;  // fired by stop; the cache runs no task of its own
};

// A cache capped at `maxSizeMB`; with `diskBackup` it mirrors itself to
// `path`/metrics_cache.json and, unless `options.loadFile` is false, loads that file now.
std::unique_ptr<InMemoryCache> NewInMemoryCache(std::int64_t maxSizeMB, bool diskBackup,
                                                std::string path, Logger& log,
                                                CacheOptions options);
// The same with the default options; `clock` (default: the local wall clock) stamps each added
// batch.
std::unique_ptr<InMemoryCache> NewInMemoryCache(std::int64_t maxSizeMB, bool diskBackup,
                                                std::string path, Logger& log,
                                                ZonedClock clock = {});

}  // namespace halvern
