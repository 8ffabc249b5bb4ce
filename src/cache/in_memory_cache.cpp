#include "cache/in_memory_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include "common/file_util.h"

namespace halvern {

namespace {

constexpr std::uint64_t kBytesPerMB = std::uint64_t{1024} * 1024;

// Sizes are shown and stored in whole MiB, rounded down.
std::int64_t wholeMiB(std::uint64_t bytes) {
  return static_cast<std::int64_t>(bytes / kBytesPerMB);
}
// The file is written in pieces of this size, so its text never sits in memory whole.
constexpr std::size_t kWriteChunkBytes = std::size_t{1024} * 1024;

std::string filePathIn(const std::string& dir) {
  std::string joined = joinPath(dir, kCacheFileName);
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

}  // namespace

InMemoryCache::InMemoryCache(std::int64_t maxSizeMB, bool diskBackup, std::string path, Logger& log,
                             CacheOptions options)
    : maxSizeMB_(maxSizeMB),
      logger_(log),
      options_(std::move(options)),
      evictionLog_(log, options_.evictionLogEvery) {
  if (!options_.clock) options_.clock = localNow;
  if (diskBackup) {
    filePath_ = filePathIn(path);
    diskBackup_ = std::make_unique<DiskBackup>();
    diskBackup_->path = std::move(path);
  }
  token_ = std::make_shared<FlushToken>();
  token_->cache = this;
  holdOwners_.push_back(std::make_shared<HoldOwner>());
  holdOwners_.front()->cache = this;
}

InMemoryCache::~InMemoryCache() {
  for (const auto& owner : holdOwners_) {
    std::lock_guard lock(owner->mu);  // waits for a hold that is releasing
    owner->cache = nullptr;
  }
  {
    std::lock_guard lock(token_->mu);  // waits for a scheduled write that is running
    token_->cache = nullptr;
  }
  flushNow();
}

std::unique_ptr<InMemoryCache> NewInMemoryCache(std::int64_t maxSizeMB, bool diskBackup,
                                                std::string path, Logger& log,
                                                CacheOptions options) {
  const bool load = options.loadFile;
  auto cache = std::make_unique<InMemoryCache>(maxSizeMB, diskBackup, std::move(path), log,
                                               std::move(options));
  if (load) cache->loadFromDisk();
  return cache;
}

std::unique_ptr<InMemoryCache> NewInMemoryCache(std::int64_t maxSizeMB, bool diskBackup,
                                                std::string path, Logger& log, ZonedClock clock) {
  CacheOptions options;
  options.clock = std::move(clock);
  return NewInMemoryCache(maxSizeMB, diskBackup, std::move(path), log, std::move(options));
}

std::int64_t InMemoryCache::estimateSizeMB(const MetricBatch& batch) {
  return wholeMiB(estimateBytes(batch));
}

std::uint64_t InMemoryCache::estimateBytes(const MetricBatch& batch) {
  std::uint64_t n = 0;
  for (const TimeSeries& ts : batch) n += seriesJsonBytes(ts);
  return n;
}

std::uint64_t InMemoryCache::capBytes() const {
  return maxSizeMB_ > 0 ? static_cast<std::uint64_t>(maxSizeMB_) * kBytesPerMB : 0;
}

void InMemoryCache::evictLocked(Evictions& evicted) {
  // Evict on the exact bytes, not on the rounded sizes; the newest batch stays even when it
  // alone exceeds the whole cap.
  const std::uint64_t cap = capBytes();
  while (metrics_.size() > 1 && heldBytes_ > cap) {
    const CachedMetric& oldest = metrics_.front();
    currentSizeMB_ -= oldest.size;
    heldSeries_ -= oldest.metrics->size();
    heldBytes_ -= oldest.bytes;
    evicted.series.push_back(oldest.metrics->size());
    evicted.bytes += oldest.bytes;
    metrics_.pop_front();
  }
}

void InMemoryCache::appendLocked(CachedMetric cm) {
  currentSizeMB_ += cm.size;
  heldSeries_ += cm.metrics->size();
  heldBytes_ += cm.bytes;
  metrics_.push_back(std::move(cm));
}

void InMemoryCache::notifyEvicted(const Evictions& evicted, bool warn) {
  if (evicted.series.empty()) return;
  if (options_.onEvicted) {
    for (std::size_t series : evicted.series) options_.onEvicted(series);
  }
  if (!warn) return;
  evictionLog_.logCounted(
      LogLevel::Warn,
      fmt::format("Evicted oldest metric batch, size: {}MB", wholeMiB(evicted.bytes)), {},
      {{"batches", evicted.series.size()}, {"series", evicted.totalSeries()}});
}

void InMemoryCache::add(MetricBatch batch) {
  Evictions evicted;
  {
    // Measured before the lock is taken: the measure costs as much as writing the batch once.
    const std::uint64_t bytes = estimateBytes(batch);
    const std::int64_t size = wholeMiB(bytes);
    auto shared = std::make_shared<const MetricBatch>(std::move(batch));
    std::unique_lock lock(mu);
    appendLocked({std::move(shared), options_.clock(), size, bytes});
    evictLocked(evicted);
    logger_.debug("Added metrics to cache", {{"cache_size_mb", currentSizeMB_},
                                             {"max_size_mb", maxSizeMB_},
                                             {"metric_count", metrics_.size()}});
    dirty_ = true;
  }
  notifyEvicted(evicted, true);
  changed();
}

void InMemoryCache::clear() {
  {
    std::unique_lock lock(mu);
    metrics_.clear();
    currentSizeMB_ = 0;
    heldSeries_ = 0;
    heldBytes_ = 0;
    dirty_ = true;
  }
  flushNow();  // removes the file
  logger_.info("Cache cleared");
}

Result<CachedSeries> InMemoryCache::get() {
  std::shared_lock lock(mu);
  CachedSeries out;
  out.batches.reserve(metrics_.size());
  for (const CachedMetric& cm : metrics_) out.batches.push_back(cm.metrics);
  return out;
}

void InMemoryCache::removeSent(const CachedSeries& sent) {
  bool empty = false;
  bool removedAny = false;
  {
    std::unique_lock lock(mu);
    std::unordered_set<const MetricBatch*> sentBatches;
    sentBatches.reserve(sent.batches.size());
    for (const auto& b : sent.batches) sentBatches.insert(b.get());
    const std::size_t removed = std::erase_if(metrics_, [&](const CachedMetric& cm) {
      if (!sentBatches.contains(cm.metrics.get())) return false;
      currentSizeMB_ -= cm.size;
      heldSeries_ -= cm.metrics->size();
      heldBytes_ -= cm.bytes;
      return true;
    });
    empty = metrics_.empty();
    removedAny = removed > 0;
    // Batches added after the get stay; the file must keep them too. An empty cache has no
    // file, whatever it held before.
    if (empty || removedAny) dirty_ = true;
  }
  if (empty) {
    flushNow();  // a removal costs nothing to do at once
  } else if (removedAny) {
    changed();
  }
  logger_.info("Removed sent metrics from cache");
}

std::vector<std::shared_ptr<const MetricBatch>> InMemoryCache::replace(
    const std::shared_ptr<const MetricBatch>& batch, std::vector<MetricBatch> pieces) {
  std::vector<CachedMetric> replacement;
  replacement.reserve(pieces.size());
  for (MetricBatch& piece : pieces) {
    const std::uint64_t bytes = estimateBytes(piece);
    replacement.push_back(
        {std::make_shared<const MetricBatch>(std::move(piece)), {}, wholeMiB(bytes), bytes});
  }
  std::vector<std::shared_ptr<const MetricBatch>> held;
  {
    std::unique_lock lock(mu);
    auto it = std::find_if(metrics_.begin(), metrics_.end(),
                           [&](const CachedMetric& cm) { return cm.metrics == batch; });
    if (it == metrics_.end()) return held;
    currentSizeMB_ -= it->size;
    heldSeries_ -= it->metrics->size();
    heldBytes_ -= it->bytes;
    for (CachedMetric& cm : replacement) {
      cm.timestamp = it->timestamp;
      currentSizeMB_ += cm.size;
      heldSeries_ += cm.metrics->size();
      heldBytes_ += cm.bytes;
      held.push_back(cm.metrics);
    }
    it = metrics_.erase(it);
    metrics_.insert(it, std::make_move_iterator(replacement.begin()),
                    std::make_move_iterator(replacement.end()));
    dirty_ = true;
  }
  changed();
  return held;
}

// Hold ids are unique across caches, so an adopted hold's id never meets one of this cache's.
namespace {
std::atomic<std::uint64_t> nextHoldId{1};
}

class InMemoryCache::Hold final : public MirrorHold {
 public:
  Hold(std::weak_ptr<HoldOwner> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
  ~Hold() override {
    const auto owner = owner_.lock();
    if (!owner) return;
    std::lock_guard lock(owner->mu);
    if (owner->cache != nullptr) owner->cache->release(id_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  std::weak_ptr<HoldOwner> owner_;
  std::uint64_t id_;
};

std::shared_ptr<MirrorHold> InMemoryCache::holdUntilConfirmed(const MetricBatch& batch) {
  if (!diskBackup_ || !diskBackup_->enabled) return nullptr;
  // A copy: the sender goes on to split and move the batch while the file is written from this.
  const std::uint64_t bytes = estimateBytes(batch);
  auto copy = std::make_shared<const MetricBatch>(batch);
  const std::uint64_t id = nextHoldId.fetch_add(1);
  {
    std::unique_lock lock(mu);
    unconfirmed_.emplace(id,
                         CachedMetric{std::move(copy), options_.clock(), wholeMiB(bytes), bytes});
    dirty_ = true;
  }
  changed();
  return std::make_shared<Hold>(holdOwners_.front(), id);
}

void InMemoryCache::release(std::uint64_t id) {
  {
    std::unique_lock lock(mu);
    if (unconfirmed_.erase(id) == 0) return;
    dirty_ = true;
  }
  changed();
}

std::size_t InMemoryCache::size() {
  std::shared_lock lock(mu);
  return metrics_.size();
}

std::int64_t InMemoryCache::currentSizeMB() {
  std::shared_lock lock(mu);
  return currentSizeMB_;
}

CacheStats InMemoryCache::stats() {
  std::shared_lock lock(mu);
  CacheStats out{metrics_.size(), static_cast<std::size_t>(heldSeries_), heldBytes_};
  // Batches are held oldest first, so the front one holds the oldest samples.
  for (const CachedMetric& cm : metrics_) {
    for (const TimeSeries& ts : *cm.metrics) {
      for (const Sample& s : ts.samples) {
        if (out.oldestSampleMs == 0 || s.timestamp < out.oldestSampleMs) {
          out.oldestSampleMs = s.timestamp;
        }
      }
    }
    if (out.oldestSampleMs != 0) break;
  }
  return out;
}

void InMemoryCache::start() { logger_.info("Starting metric cache"); }

void InMemoryCache::stop() {
  logger_.info("Stopping metric cache");
  stop_.request_stop();
  flushNow();
}

void InMemoryCache::adoptFrom(InMemoryCache& old) {
  if (&old == this) return;
  Evictions evicted;
  {
    // Holds of `old` that go meanwhile wait, and then release their batches here.
    std::vector<std::unique_lock<std::mutex>> owners;
    for (const auto& owner : old.holdOwners_) {
      owners.emplace_back(owner->mu);
      owner->cache = this;
    }
    // A write of `old` in flight finishes first, so it cannot land after this cache's own.
    std::lock_guard oldWrite(old.writeMu_);
    std::scoped_lock both(old.mu, mu);
    unconfirmed_.merge(old.unconfirmed_);
    holdOwners_.insert(holdOwners_.end(), old.holdOwners_.begin(), old.holdOwners_.end());
    old.holdOwners_.assign(1, std::make_shared<HoldOwner>());
    old.holdOwners_.front()->cache = &old;
    std::deque<CachedMetric> mine = std::exchange(metrics_, std::move(old.metrics_));
    old.metrics_.clear();
    currentSizeMB_ += old.currentSizeMB_;
    heldSeries_ += old.heldSeries_;
    heldBytes_ += old.heldBytes_;
    for (CachedMetric& cm : mine) metrics_.push_back(std::move(cm));
    old.currentSizeMB_ = 0;
    old.heldSeries_ = 0;
    old.heldBytes_ = 0;
    old.dirty_ = false;
    // Adding the batches one by one would keep exactly the newest that fit, or the newest
    // alone when it exceeds the cap by itself: the same as trimming the front now.
    evictLocked(evicted);
    dirty_ = true;
    if (old.diskBackup_ && (!diskBackup_ || old.filePath_ != filePath_)) old.clearDiskBackup();
    // Whatever reaches `old` from now on (a sender that has not quite stopped) must not
    // overwrite or remove the file this cache now writes.
    if (old.diskBackup_) old.diskBackup_->enabled = false;
  }
  notifyEvicted(evicted, true);
  changed();
}

// ---------------------------------------------------------------------------------------------
// The mirror file

void InMemoryCache::changed() {
  if (!diskBackup_ || !diskBackup_->enabled) return;
  if (!options_.scheduleFlush) {
    flushNow();
    return;
  }
  {
    std::unique_lock lock(mu);
    if (flushPending_) return;
    flushPending_ = true;
  }
  options_.scheduleFlush(options_.flushDelay, [weak = std::weak_ptr<FlushToken>(token_)] {
    const auto token = weak.lock();
    if (!token) return;
    std::lock_guard lock(token->mu);
    if (token->cache != nullptr) token->cache->flushScheduled();
  });
}

void InMemoryCache::flushScheduled() {
  {
    std::unique_lock lock(mu);
    flushPending_ = false;
  }
  flushNow();
}

void InMemoryCache::flushNow() {
  if (!diskBackup_ || !diskBackup_->enabled) return;
  std::lock_guard write(writeMu_);
  std::deque<CachedMetric> snapshot;
  {
    std::unique_lock lock(mu);
    if (!dirty_) return;
    dirty_ = false;
    // The batches are shared and never change, so the copy is cheap, and the file is written
    // without holding up add, get and the rest.
    snapshot = metrics_;
    for (const auto& entry : unconfirmed_) snapshot.push_back(entry.second);
  }
  if (snapshot.empty()) {
    clearDiskBackup();
  } else {
    saveToDisk(snapshot);
  }
}

void InMemoryCache::saveToDisk(const std::deque<CachedMetric>& batches) {
  if (!representable(batches)) {
    logger_.error("Failed to marshal cache data",
                  {{"error", Error::make("a cached batch's time stamp lies outside the years "
                                         "0000 to 9999")}});
    return;
  }
  if (Error err = makeDirectories(diskBackup_->path, 0755)) {
    logger_.error("Failed to create cache directory", {{"error", err}});
    return;
  }
  // 0600: the series carry the user's and the machine's identity labels.
  auto file = NewAtomicFile(filePath_, 0600);
  if (!file) {
    logger_.error("Failed to save cache to disk", {{"error", file.error()}});
    return;
  }
  EncodeStats stats;
  Error err = streamCacheJson(batches, stats, chunkBuffer_, kWriteChunkBytes,
                              [&](std::string_view text) { return (*file)->write(text); });
  if (!err) err = (*file)->commit();
  if (err) logger_.error("Failed to save cache to disk", {{"error", err}});
}

void InMemoryCache::loadFromDisk() {
  if (!diskBackup_ || !diskBackup_->enabled) return;
  // A crash during a save leaves its temporary file, as large as the cache was; without this
  // they would pile up over restarts. (A cache being replaced at a reload that saves at this
  // very moment loses that one save, logged; its content is what was just loaded.)
  AtomicFile::removeLeftovers(filePath_);
  // Non-blocking: a FIFO in the file's place must not hold up the start.
  auto fd = openRegularFile(filePath_);
  if (!fd) {
    if (fd.error().sysErrno() != ENOENT) {
      logger_.error("Failed to read cache file", {{"error", fd.error()}});
    }
    return;
  }
  Evictions dropped;
  std::size_t loaded = 0;
  {
    std::unique_lock lock(mu);
    // The batches go in one by one, and the oldest leave as soon as the cap is exceeded, so a
    // file written under a larger cap costs no more memory than this cache's cap.
    const CacheFileError err = readCacheFile(fd->get(), filePath_, [&](CachedMetric cm) {
      ++loaded;
      cm.bytes = estimateBytes(*cm.metrics);
      appendLocked(std::move(cm));
      evictLocked(dropped);
    });
    if (err.error) {
      metrics_.clear();
      currentSizeMB_ = 0;
      heldSeries_ = 0;
      heldBytes_ = 0;
      logger_.error(err.readFailed ? "Failed to read cache file" : "Failed to unmarshal cache data",
                    {{"error", err.error}});
      return;
    }
  }
  if (!dropped.series.empty()) {
    logger_.warn("Dropped oldest cached batches over the cache cap",
                 {{"batches", dropped.series.size()}, {"count", dropped.totalSeries()}});
  }
  logger_.info("Loaded metrics from disk cache",
               {{"loaded_metrics", loaded - dropped.series.size()}});
  notifyEvicted(dropped, false);
}

void InMemoryCache::clearDiskBackup() {
  if (!diskBackup_ || !diskBackup_->enabled) return;
  if (std::remove(filePath_.c_str()) != 0 && errno != ENOENT) {
    logger_.error("Failed to remove cache file",
                  {{"error", Error::fromErrno(errno, "remove", filePath_)}});
  }
}

}  // namespace halvern
