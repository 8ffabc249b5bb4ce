// The cache's add with its disk mirror: every add rewrites the whole file, so the cost grows with
// what the cache holds. Reported as bytes of JSON written per second (file size / time per add),
// next to the JSON text alone (no file), which separates the encoding from the file system.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "cache/cache_file.h"
#include "cache/in_memory_cache.h"

namespace halvern::bench {
namespace {

// Collector-sized batches: the cache receives what the sender failed to deliver, one batch at
// a time.
constexpr std::size_t kBatchSeries = 250;

std::int64_t capFor(std::size_t series) {
  // One KiB per series, whole MiB: the smallest cap that holds `series`.
  return static_cast<std::int64_t>((series + 1023) / 1024);
}

std::deque<CachedMetric> cachedBatches(std::size_t series) {
  std::deque<CachedMetric> out;
  const auto batch = std::make_shared<const MetricBatch>(realisticBatch(kBatchSeries));
  const ZonedTime stamp = localNow();
  for (std::size_t held = 0; held < series; held += kBatchSeries) {
    out.push_back({batch, stamp, InMemoryCache::estimateSizeMB(*batch)});
  }
  return out;
}

// A cache that holds about `series` series in its file, loaded the way a restart loads it
// (filling it by add would rewrite the file once per batch).
std::unique_ptr<InMemoryCache> filledCache(const ScratchDir& dir, std::size_t series, Logger& log) {
  std::string json;
  EncodeStats stats;
  if (appendCacheJson(json, cachedBatches(series), stats)) return nullptr;
  dir.write(kCacheFileName, json);
  return NewInMemoryCache(capFor(series), true, dir.str(), log);
}

void BM_CacheAddWithDiskMirror(benchmark::State& state) {
  const auto series = static_cast<std::size_t>(state.range(0));
  ScratchDir dir;
  QuietLog log;
  auto cache = filledCache(dir, series, log.logger);
  if (!cache || cache->size() != (series + kBatchSeries - 1) / kBatchSeries ||
      log.sink.problems() > 0) {
    state.SkipWithError(log.sink.problems() > 0 ? log.sink.firstProblem().c_str()
                                                : "cache not filled");
    return;
  }
  const MetricBatch batch = realisticBatch(kBatchSeries);
  std::int64_t written = 0;
  struct stat st {};
  for (auto _ : state) {
    state.PauseTiming();
    MetricBatch copy = batch;  // the sender hands its batch over; the copy is not add's cost
    state.ResumeTiming();
    cache->add(std::move(copy));
    state.PauseTiming();
    if (::stat(cache->filePath().c_str(), &st) != 0) {
      state.SkipWithError("no cache file after Add");
      break;
    }
    written += st.st_size;
    state.ResumeTiming();
  }
  if (log.sink.problems() > 0) state.SkipWithError(log.sink.firstProblem().c_str());
  state.SetBytesProcessed(written);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchSeries));
  state.counters["file_MB"] = static_cast<double>(st.st_size) / 1e6;
  state.counters["held_series"] = static_cast<double>(cache->size() * kBatchSeries);
}

// The same content as JSON text only, handed in pieces to a writer that keeps nothing.
void BM_CacheJsonOnly(benchmark::State& state) {
  const auto series = static_cast<std::size_t>(state.range(0));
  const std::deque<CachedMetric> batches = cachedBatches(series);
  std::string buffer;
  std::int64_t written = 0;
  for (auto _ : state) {
    EncodeStats stats;
    Error err = streamCacheJson(batches, stats, buffer, std::size_t{1} << 20,
                                [&written](std::string_view piece) {
                                  written += static_cast<std::int64_t>(piece.size());
                                  return Error();
                                });
    if (err) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(written);
}

// An outage with a full cache: 7 batches a second of 60 series each (a host's collectors) reach
// a cache that already holds its 100 MB cap, for `range(1)` simulated seconds. Counts the bytes
// the mirror file takes in that time and reports them per minute. Delay 0 is the cache without
// a scheduler, where every addition rewrites the whole file; with a delay the scheduler (driven
// by a simulated clock here) coalesces the additions into one write per delay.
void BM_CacheOutageWritesPerMinute(benchmark::State& state) {
  const auto delay = std::chrono::milliseconds(state.range(0));
  const auto seconds = static_cast<int>(state.range(1));
  constexpr int kBatchesPerSecond = 7;
  constexpr std::size_t kOutageSeries = 60;
  constexpr std::int64_t kCapMB = 100;
  double bytes = 0;
  double writes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    QuietLog log;
    {
      std::string json;
      EncodeStats stats;
      std::deque<CachedMetric> full;
      const auto batch = std::make_shared<const MetricBatch>(realisticBatch(kOutageSeries));
      for (std::size_t held = 0; held + kOutageSeries <= kCapMB * 1024; held += kOutageSeries) {
        full.push_back({batch, localNow(), 0});
      }
      if (appendCacheJson(json, full, stats)) {
        state.SkipWithError("cannot write the full cache");
        return;
      }
      dir.write(kCacheFileName, json);
    }
    // Scheduled writes wait here for the simulated clock to reach them.
    std::vector<std::pair<Duration, std::function<void()>>> due;
    Duration now{0};
    CacheOptions options;
    if (delay.count() > 0) {
      options.scheduleFlush = [&](Duration after, std::function<void()> fn) {
        due.emplace_back(now + after, std::move(fn));
      };
      options.flushDelay = delay;
    }
    auto cache = NewInMemoryCache(kCapMB, true, dir.str(), log.logger, options);
    const MetricBatch batch = realisticBatch(kOutageSeries);
    struct stat st {};
    ino_t lastInode = ::stat(cache->filePath().c_str(), &st) == 0 ? st.st_ino : 0;
    // AtomicFile renames a new file into place: a new inode is a new write.
    auto countWrite = [&] {
      if (::stat(cache->filePath().c_str(), &st) != 0 || st.st_ino == lastInode) return;
      lastInode = st.st_ino;
      bytes += static_cast<double>(st.st_size);
      writes += 1;
    };
    state.ResumeTiming();
    for (int i = 0; i < seconds * kBatchesPerSecond; ++i) {
      now = std::chrono::duration_cast<Duration>(std::chrono::seconds(i)) / kBatchesPerSecond;
      for (auto it = due.begin(); it != due.end();) {
        if (it->first > now) {
          ++it;
          continue;
        }
        auto fn = std::move(it->second);
        it = due.erase(it);
        fn();
        countWrite();
      }
      MetricBatch copy = batch;
      cache->add(std::move(copy));
      countWrite();
    }
    state.PauseTiming();
    if (log.sink.problems() > 0) state.SkipWithError(log.sink.firstProblem().c_str());
    cache.reset();
    state.ResumeTiming();
  }
  const double perMinute = 60.0 / seconds / static_cast<double>(state.iterations());
  state.counters["MB_per_minute"] = bytes * perMinute / 1e6;
  state.counters["writes_per_minute"] = writes * perMinute;
}

BENCHMARK(BM_CacheAddWithDiskMirror)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();  // the write and flush wait on the disk
BENCHMARK(BM_CacheJsonOnly)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// Heavy (gigabytes of file writes): run it alone, with --benchmark_filter=Outage.
BENCHMARK(BM_CacheOutageWritesPerMinute)
    ->Args({0, 5})      // every addition rewrites the file
    ->Args({1000, 10})  // one write per second
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace halvern::bench
