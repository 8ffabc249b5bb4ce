#include "cache/in_memory_cache.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "common/file_util.h"

namespace halvern {

namespace {

constexpr std::uint64_t kBytesPerSeries = 1024;
constexpr std::uint64_t kBytesPerMB = std::uint64_t{1024} * 1024;
constexpr std::uint64_t kSeriesPerMB = kBytesPerMB / kBytesPerSeries;
// How many bytes of JSON per admitted series a loaded file may hold.
constexpr std::uint64_t kFileBytesPerSeries = std::uint64_t{8} * 1024;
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
                             ZonedClock clock)
    : maxSizeMB_(maxSizeMB), logger_(log), clock_(clock ? std::move(clock) : ZonedClock(localNow)) {
  if (diskBackup) {
    filePath_ = filePathIn(path);
    diskBackup_ = std::make_unique<DiskBackup>(DiskBackup{true, std::move(path)});
  }
}

std::unique_ptr<InMemoryCache> NewInMemoryCache(std::int64_t maxSizeMB, bool diskBackup,
                                                std::string path, Logger& log, ZonedClock clock) {
  auto cache = std::make_unique<InMemoryCache>(maxSizeMB, diskBackup, std::move(path), log,
                                               std::move(clock));
  cache->loadFromDisk();
  return cache;
}

std::int64_t InMemoryCache::estimateSizeMB(const MetricBatch& batch) {
  return static_cast<std::int64_t>(batch.size() * kBytesPerSeries / kBytesPerMB);
}

Error InMemoryCache::Add(MetricBatch batch) {
  std::unique_lock lock(mu);
  const std::int64_t size = estimateSizeMB(batch);
  const std::uint64_t series = batch.size();
  const std::uint64_t capSeries =
      maxSizeMB_ > 0 ? static_cast<std::uint64_t>(maxSizeMB_) * kSeriesPerMB : 0;
  // Evict on the exact series count, not on the rounded sizes; a batch larger than the whole
  // cap still gets in, alone.
  while (!metrics_.empty() && heldSeries_ + series > capSeries) {
    const CachedMetric& oldest = metrics_.front();
    currentSizeMB_ -= oldest.size;
    heldSeries_ -= oldest.metrics->size();
    if (logger_.enabled(LogLevel::Debug)) {
      logger_.debug(fmt::format("Evicted oldest metric batch, size: {}MB", oldest.size));
    }
    metrics_.pop_front();
  }
  metrics_.push_back({std::make_shared<const MetricBatch>(std::move(batch)), clock_(), size});
  currentSizeMB_ += size;
  heldSeries_ += series;
  logger_.debug("Added metrics to cache", {{"cache_size_mb", currentSizeMB_},
                                           {"max_size_mb", maxSizeMB_},
                                           {"metric_count", metrics_.size()}});
  saveToDisk();
  return {};
}

Error InMemoryCache::Clear() {
  std::unique_lock lock(mu);
  metrics_.clear();
  currentSizeMB_ = 0;
  heldSeries_ = 0;
  clearDiskBackup();
  logger_.info("Cache cleared");
  return {};
}

Result<CachedSeries> InMemoryCache::Get() {
  std::shared_lock lock(mu);
  CachedSeries out;
  out.batches.reserve(metrics_.size());
  for (const CachedMetric& cm : metrics_) out.batches.push_back(cm.metrics);
  return out;
}

Error InMemoryCache::RemoveSent(const CachedSeries& sent) {
  std::unique_lock lock(mu);
  std::unordered_set<const MetricBatch*> sentBatches;
  sentBatches.reserve(sent.batches.size());
  for (const auto& b : sent.batches) sentBatches.insert(b.get());
  const std::size_t removed = std::erase_if(
      metrics_, [&](const CachedMetric& cm) { return sentBatches.contains(cm.metrics.get()); });
  currentSizeMB_ = 0;
  heldSeries_ = 0;
  for (const CachedMetric& cm : metrics_) {
    currentSizeMB_ += cm.size;
    heldSeries_ += cm.metrics->size();
  }
  // Batches added after the Get stay; the file must keep them too.
  if (metrics_.empty()) {
    clearDiskBackup();
  } else if (removed > 0) {
    saveToDisk();
  }
  logger_.info("Removed sent metrics from cache");
  return {};
}

std::size_t InMemoryCache::Size() {
  std::shared_lock lock(mu);
  return metrics_.size();
}

std::int64_t InMemoryCache::currentSizeMB() {
  std::shared_lock lock(mu);
  return currentSizeMB_;
}

Error InMemoryCache::Start() {
  logger_.info("Starting metric cache");
  return {};
}

Error InMemoryCache::Stop() {
  logger_.info("Stopping metric cache");
  stop_.request_stop();
  return {};
}

std::size_t InMemoryCache::maxFileBytes() const {
  const std::uint64_t mb = maxSizeMB_ > 0 ? static_cast<std::uint64_t>(maxSizeMB_) : 1;
  return static_cast<std::size_t>(mb * kSeriesPerMB * kFileBytesPerSeries);
}

void InMemoryCache::saveToDisk() {
  if (!diskBackup_ || !diskBackup_->enabled) return;
  if (!representable(metrics_)) {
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
  auto file = AtomicFile::create(filePath_, 0600);
  if (!file) {
    logger_.error("Failed to save cache to disk", {{"error", file.error()}});
    return;
  }
  EncodeStats stats;
  Error err = streamCacheJson(metrics_, stats, chunkBuffer_, kWriteChunkBytes,
                              [&](std::string_view text) { return (*file)->write(text); });
  if (!err) err = (*file)->commit();
  if (err) logger_.error("Failed to save cache to disk", {{"error", err}});
  if (stats.skippedSamples > 0) {
    logger_.warn("Skipped non-finite sample values in cache file",
                 {{"count", stats.skippedSamples}});
  }
}

void InMemoryCache::loadFromDisk() {
  if (!diskBackup_ || !diskBackup_->enabled) return;
  // A crash during a save leaves its temporary file, as large as the cache was; without this
  // they would pile up over restarts. (A cache being replaced at a reload that saves at this
  // very moment loses that one save, logged; its content is what was just loaded.)
  AtomicFile::removeLeftovers(filePath_);
  const std::size_t limit = maxFileBytes();
  std::string text;
  if (Error err = readFileInto(filePath_, text, limit + 1)) {
    if (err.sysErrno() != ENOENT) logger_.error("Failed to read cache file", {{"error", err}});
    return;
  }
  if (text.size() > limit) {
    logger_.error("Failed to unmarshal cache data",
                  {{"error", Error::make(fmt::format("cache file {} is larger than {} bytes",
                                                     filePath_, limit))}});
    return;
  }
  auto loaded = parseCacheJson(text);
  if (!loaded) {
    logger_.error("Failed to unmarshal cache data", {{"error", loaded.error()}});
    return;
  }
  std::unique_lock lock(mu);
  for (CachedMetric& cm : *loaded) {
    // The stored size is kept as written; the cap counts the series actually loaded.
    currentSizeMB_ += cm.size;
    heldSeries_ += cm.metrics->size();
    metrics_.push_back(std::move(cm));
  }
  logger_.info("Loaded metrics from disk cache", {{"loaded_metrics", loaded->size()}});
}

void InMemoryCache::clearDiskBackup() {
  if (!diskBackup_ || !diskBackup_->enabled) return;
  if (std::remove(filePath_.c_str()) != 0 && errno != ENOENT) {
    logger_.error("Failed to remove cache file",
                  {{"error", Error::fromErrno(errno, "remove", filePath_)}});
  }
}

}  // namespace halvern
