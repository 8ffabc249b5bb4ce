/*
 * Exercises InMemoryCache end to end through NewInMemoryCache, which takes a cap in MB, whether to
 * mirror to disk, a directory, a logger, and either a clock or CacheOptions. The helpers build
 * batches whose first label value names them, so idsIn can compare what the cache holds, oldest
 * first, against expected lists; they also build clocks that return fixed or successive zoned
 * times. Most file tests check the mirror by building a second cache on the same directory and
 * reading what it loads, and they check logging through the TestLog sink by message and field. The
 * sections cover size estimates and eviction, get/removeSent/replace by pointer identity, the
 * exact JSON layout and tolerant loading, failure handling, scheduled writes, adoption on reload,
 * mirror holds and stats.
 */
#include "cache/in_memory_cache.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/capturing_sink.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TestLog;

// A sample time in milliseconds: 1714558830 seconds, the value most clocks below start from, times
// 1000, which is why it shows up in expected file text.
constexpr std::int64_t kMillis = 1714558830000;

// One series with one sample; the name label doubles as the id that idOf reads.
TimeSeries seriesOf(const std::string& name, double value = 1, std::int64_t ts = kMillis) {
  return TimeSeries{{{"__name__", name}}, {{value, ts}}};
}

// `n` series whose first label value is `id`, so a batch can be recognised in the cache.
MetricBatch batchOf(std::size_t n, const std::string& id) {
  MetricBatch b;
  b.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // "__name__" comes first so idOf finds the id in labels[0]; the "i" label keeps the series of
    // one batch distinct.
    b.push_back(TimeSeries{{{"__name__", id}, {"i", std::to_string(i)}}, {{1.5, kMillis}}});
  }
  return b;
}

std::string idOf(const MetricBatch& b) {
  // An empty batch, or one whose first series has no labels, yields an empty id; that is how empty
  // batches appear in idsIn results.
  return b.empty() || b.front().labels.empty() ? "" : b.front().labels[0].value;
}

// The id of every held batch, oldest first.
std::vector<std::string> idsIn(InMemoryCache& cache) {
  std::vector<std::string> ids;
  const auto got = cache.get();
  // A failed get becomes a sentinel entry, so the comparison fails with a readable value instead
  // of dereferencing an error.
  if (!got.ok()) return {"<Get failed>"};
  for (const auto& b : got->batches) ids.push_back(idOf(*b));
  return ids;
}

// Reads the whole file as bytes; a missing file leaves the stream empty and yields "".
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every read returns the same time, so a test may read the clock any number of times and stay
// deterministic.
ZonedClock fixedClock(ZonedTime t) {
  return [t] { return t; };
}

// Hands out the given times one after the other.
ZonedClock sequenceClock(std::vector<ZonedTime> times) {
  // The counter sits behind a shared_ptr so every copy of the returned function advances the same
  // position; at() throws once the cache reads the clock more often than there are times, which
  // pins down how many reads a test allows.
  auto next = std::make_shared<std::size_t>(0);
  return [times = std::move(times), next] { return times.at((*next)++); };
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Masks to the permission, setuid, setgid and sticky bits, so file type bits do not disturb
  // comparisons with 0600 or 0755.
  return st.st_mode & 07777;
}

std::size_t warningsIn(const TestLog& log) {
  std::size_t n = 0;
  // Warn and every higher level count, so errors also break a "no warnings" expectation.
  for (const auto& e : log.sink.entries()) n += e.level >= LogLevel::Warn ? 1 : 0;
  return n;
}

std::size_t entriesIn(const fs::path& dir) {
  // Counts every entry in the directory; used to prove that no temporary file was left beside the
  // cache file.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// `n` series of `id`, each with a label "pad" of `padBytes` bytes: batches of a chosen size.
MetricBatch paddedBatch(std::size_t n, const std::string& id, std::size_t padBytes) {
  MetricBatch b = batchOf(n, id);
  // The pad goes after the existing labels, so idOf still reads the id, and each series grows by
  // the pad's length because 'p' needs no escaping.
  for (TimeSeries& ts : b) ts.labels.push_back({"pad", std::string(padBytes, 'p')});
  return b;
}

constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;

TEST(InMemoryCache, MeasuresEachSeriesByWhatItTakesInTheFile) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    TimeSeries series;
  };
  // The cases cover escaped quotes, backslashes and control bytes, invalid and multibyte UTF-8,
  // NaN and infinities, empty label names and values, and a series with nothing in it, each of
  // which changes how many bytes the file needs.
  const Case cases[] = {
      {"plain", TimeSeries{{{"__name__", "ab"}, {"i", "0"}}, {{1.5, kMillis}}}},
      {"escaped and control bytes", TimeSeries{{{"p", "a\"b\\c\nd\x01"}}, {{-2, 0}}}},
      {"invalid UTF-8 and multibyte", TimeSeries{{{"m", "\xff\xfe ünï"}}, {{0, 5}}}},
      {"non-finite values",
       TimeSeries{{{"__name__", "x"}}, {{std::nan(""), 1}, {inf, 0}, {-inf, 2}}}},
      {"empty name and value", TimeSeries{{{"", "v"}, {"n", ""}}, {{1e-300, 1}}}},
      {"no labels and no samples", TimeSeries{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the series adds to the file, with its comma, is what it counts.
    auto fileWith = [&](std::size_t copies) {
      // Each call writes one batch of copies of the same series; subtracting the two-copy file
      // from the three-copy file removes the batch wrapper and leaves exactly one series with its
      // separating comma.
      std::deque<CachedMetric> batches{
          {std::make_shared<const MetricBatch>(MetricBatch(copies, c.series)), {0, 0, 0}, 0, 0}};
      std::string text;
      EncodeStats stats;
      EXPECT_TRUE(appendCacheJson(text, batches, stats).ok());
      return text.size();
    };
    EXPECT_EQ(seriesJsonBytes(c.series), fileWith(3) - fileWith(2));
    // A batch's estimate is the plain sum of its series, so three copies count three times one.
    EXPECT_EQ(InMemoryCache::estimateBytes(MetricBatch(3, c.series)),
              3 * seriesJsonBytes(c.series));
  }
  // The plain case spelled out: the object with all four keys and the trailing comma, which is why
  // the count matches the difference above.
  EXPECT_EQ(
      seriesJsonBytes(cases[0].series),
      std::string_view(R"({"labels":[{"name":"__name__","value":"ab"},{"name":"i","value":"0"}],)"
                       R"("samples":[{"value":1.5,"timestamp":1714558830000}],)"
                       R"("exemplars":null,"histograms":null},)")
          .size());
  // In whole MiB, rounded down.
  const MetricBatch almost = paddedBatch(1, "a", kMiB - 200);
  // A series padded to 200 bytes short of a MiB must estimate below the MiB, so its MB figure
  // rounds down to 0; two series each padded by a full MiB pass 2 MiB and give 2.
  ASSERT_LT(InMemoryCache::estimateBytes(almost), kMiB);
  EXPECT_EQ(InMemoryCache::estimateSizeMB(almost), 0);
  EXPECT_EQ(InMemoryCache::estimateSizeMB(paddedBatch(2, "a", kMiB)), 2);
}

TEST(InMemoryCache, EvictsOldestFirstSoTheBytesStayWithinTheCap) {
  TestLog log;
  // A cap of 1 MB and no disk mirror, so only eviction is observed.
  auto cache = NewInMemoryCache(1, false, "", log.logger);
  std::vector<MetricBatch> all;
  for (int i = 0; i < 300; ++i) {
    // Each batch is ten series with 300-byte pads, a few KiB in all, so over a hundred fit and a
    // run of 300 must evict.
    all.push_back(paddedBatch(10, "b" + std::to_string(i), 300));
    cache->add(all.back());
    // The cap holds after every single add, not just at the end.
    ASSERT_LE(cache->stats().bytes, kMiB) << "after batch " << i;
  }
  // The newest batches that fit in one MiB, and not one more.
  std::uint64_t fit = 0;
  std::vector<std::string> newest;
  // Walks from the newest batch back, adding estimates until the next one would push the total
  // past one MiB; the ids collected are what the cache must hold, in order.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const std::uint64_t bytes = InMemoryCache::estimateBytes(*it);
    if (fit + bytes > kMiB) break;
    fit += bytes;
    newest.insert(newest.begin(), idOf(*it));
  }
  // The bounds prove that eviction happened and that it was not overdone.
  ASSERT_GT(newest.size(), 100u);
  ASSERT_LT(newest.size(), 300u);
  EXPECT_EQ(idsIn(*cache), newest);
  EXPECT_EQ(cache->stats().bytes, fit);
  // Held bytes are under one MiB, so the MB figure rounds down to 0.
  EXPECT_EQ(cache->currentSizeMB(), 0);
  // One warning for the first eviction; the same entries after it are held back within the span.
  const auto evicted = log.sink.withMessage("Evicted oldest metric batch, size: 0MB");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].level, LogLevel::Warn);
  // The fields describe the first eviction only: one batch of ten series.
  EXPECT_EQ(evicted[0].field("batches"), "1");
  EXPECT_EQ(evicted[0].field("series"), "10");
}

TEST(InMemoryCache, TheCapBoundsSeriesWithLargeLabels) {
  // 1,000 series of 8 KB labels, one batch each: some 8 MB offered to a cap of 2 MB.
  TempDir tmp;
  TestLog log;
  CacheOptions options;
  options.scheduleFlush = [](Duration, std::function<void()>) {};  // written by stop only
  // A cap of 2 MB with the mirror on, so the file size can be checked against the held bytes after
  // stop writes it.
  auto cache = NewInMemoryCache(2, true, tmp.str(), log.logger, options);
  std::uint64_t offered = 0;
  for (int i = 0; i < 1000; ++i) {
    MetricBatch b = paddedBatch(1, "big" + std::to_string(i), 8192);
    offered += InMemoryCache::estimateBytes(b);
    cache->add(std::move(b));
    ASSERT_LE(cache->stats().bytes, 2 * kMiB) << "after series " << i;
  }
  // More than three times the cap was offered, so eviction ran hundreds of times.
  ASSERT_GT(offered, 3 * 2 * kMiB);
  cache->stop();
  const CacheStats stats = cache->stats();
  // Full to within one series: the cap is neither missed nor undershot by much.
  EXPECT_GT(stats.bytes, 2 * kMiB - 8400);
  EXPECT_EQ(stats.series, stats.batches);
  // The file holds the series and a little per batch around them.
  EXPECT_LE(fs::file_size(cache->filePath()), stats.bytes + stats.batches * 100 + 2);
}

TEST(InMemoryCache, HoldsABatchAboveTheCapAlone) {
  TestLog log;
  auto cache = NewInMemoryCache(1, false, "", log.logger);
  // Exactly one MiB.
  const std::uint64_t base = InMemoryCache::estimateBytes(paddedBatch(1, "full", 1)) - 1;
  cache->add(paddedBatch(1, "full", kMiB - base));
  ASSERT_EQ(cache->stats().bytes, kMiB);
  cache->add(MetricBatch{});  // a cache exactly at the cap still takes an empty batch
  // Adding zero bytes to a cache exactly at the cap evicts nothing: both batches stay and no
  // warning is logged.
  EXPECT_EQ(cache->size(), 2u);
  EXPECT_EQ(warningsIn(log), 0u);

  // A batch larger than the cap evicts everything older and is then kept on its own rather than
  // refused.
  cache->add(paddedBatch(1, "huge", 2 * kMiB));
  EXPECT_EQ(idsIn(*cache), std::vector<std::string>{"huge"});
  EXPECT_EQ(cache->currentSizeMB(), 2);
  const auto first = log.sink.withMessage("Evicted oldest metric batch, size: 1MB");
  ASSERT_EQ(first.size(), 1u);
  // Both older batches go in the one eviction warning, one series between them, since the empty
  // batch has none.
  EXPECT_EQ(first[0].field("batches"), "2");
  EXPECT_EQ(first[0].field("series"), "1");
  const auto addedEntries = log.sink.withMessage("Added metrics to cache");
  ASSERT_FALSE(addedEntries.empty());
  // The last debug entry for an add reports the cache in whole MB against the cap of 1.
  const auto& added = addedEntries.back();
  EXPECT_EQ(added.level, LogLevel::Debug);
  EXPECT_EQ(added.field("cache_size_mb"), "2");
  EXPECT_EQ(added.field("max_size_mb"), "1");
  EXPECT_EQ(added.field("metric_count"), "1");

  // Any further add pushes the total over the cap, so the oversized batch goes too and the MB
  // figure falls back to 0.
  cache->add(batchOf(1, "next"));
  EXPECT_EQ(idsIn(*cache), std::vector<std::string>{"next"});
  EXPECT_EQ(log.sink.count("Evicted oldest metric batch, size: 2MB"), 1u);
  EXPECT_EQ(cache->currentSizeMB(), 0);
}

TEST(InMemoryCache, GetHandsOutEverySeriesOldestBatchFirst) {
  TestLog log;
  // A cap of 100 MB: nothing here comes near eviction.
  auto cache = NewInMemoryCache(100, false, "", log.logger);
  // An empty cache still returns a successful get with no batches.
  EXPECT_TRUE(cache->get()->empty());
  std::vector<MetricBatch> added = {batchOf(50, "a"), batchOf(50, "b"), batchOf(50, "c")};
  for (const auto& b : added) cache->add(b);

  EXPECT_EQ(cache->size(), 3u);
  auto got = cache->get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->seriesCount(), 150u);
  ASSERT_EQ(got->batches.size(), 3u);
  // Batches come back in the order they were added, each equal to its source.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(*got->batches[i], added[i]);
  // Get removes nothing, and hands out the cached batches, not copies.
  EXPECT_EQ(cache->size(), 3u);
  const auto again = cache->get();
  ASSERT_EQ(again->batches.size(), 3u);
  // The same pointer in both results shows that get shares the held batches.
  EXPECT_EQ(again->batches[0].get(), got->batches[0].get());
}

TEST(InMemoryCache, RemoveSentKeepsWhatWasAddedAfterTheGet) {
  TempDir tmp;
  TestLog log;
  // The mirror is on, so removeSent also rewrites the file.
  auto cache = NewInMemoryCache(100, true, tmp.str(), log.logger);
  cache->add(batchOf(1024, "a"));
  cache->add(batchOf(3, "b"));
  auto sent = cache->get();
  // Added after the get, so it is not in sent and must survive removeSent.
  cache->add(batchOf(2048, "late"));
  // An equal batch that is not the one handed out must stay too.
  cache->add(batchOf(3, "b"));

  // removeSent drops only batches whose pointers are in sent: "a" and the first "b" go, while the
  // later "b", equal in content, stays.
  cache->removeSent(*sent);
  EXPECT_EQ(idsIn(*cache), (std::vector<std::string>{"late", "b"}));
  EXPECT_EQ(cache->stats().bytes, InMemoryCache::estimateBytes(batchOf(2048, "late")) +
                                      InMemoryCache::estimateBytes(batchOf(3, "b")));
  EXPECT_EQ(log.sink.count("Removed sent metrics from cache"), 1u);

  // The file was rewritten with the batches that remain.
  const std::string file = cache->filePath();
  TestLog log2;
  // A second cache on the same directory loads what the first left in the file; with no scheduler
  // in the options, the file is already current here.
  EXPECT_EQ(idsIn(*NewInMemoryCache(100, true, tmp.str(), log2.logger)),
            (std::vector<std::string>{"late", "b"}));

  // Removing everything left deletes the file, and entriesIn shows no temporary file either.
  cache->removeSent(*cache->get());
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(cache->currentSizeMB(), 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(entriesIn(tmp.path()), 0u);
}

// A batch split for sending: its pieces take its place and its time, in the cache and in the file.
TEST(InMemoryCache, ReplacePutsThePiecesInTheBatchsPlace) {
  TempDir tmp;
  TestLog log;
  // Three clock values serve the three adds, stamping "a", "b" and "c" a second apart; since a
  // fourth read would throw, replace must reuse the old batch's time rather than read the clock.
  auto cache =
      NewInMemoryCache(100, true, tmp.str(), log.logger,
                       sequenceClock({{1714558830, 0, 0}, {1714558831, 0, 0}, {1714558832, 0, 0}}));
  cache->add(batchOf(2, "a"));
  const MetricBatch middle = batchOf(5, "b");
  cache->add(middle);
  cache->add(batchOf(1, "c"));
  const auto held = cache->get()->batches;
  const std::uint64_t bytesBefore = cache->stats().bytes;

  // "b" split into its first two and its last three series.
  std::vector<MetricBatch> pieces = {MetricBatch(middle.begin(), middle.begin() + 2),
                                     MetricBatch(middle.begin() + 2, middle.end())};
  // replace finds the batch by the pointer get handed out and returns the new shared batches in
  // order.
  const auto replaced = cache->replace(held[1], pieces);
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(*replaced[0], pieces[0]);
  EXPECT_EQ(*replaced[1], pieces[1]);
  auto got = cache->get()->batches;
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], replaced[0]);  // the very batches handed back, so removeSent finds them
  EXPECT_EQ(got[2], replaced[1]);
  // Series stay at 2 + 5 + 1 = 8 and bytes do not change, since the estimate is a sum over series
  // and the pieces hold the same series.
  EXPECT_EQ(cache->stats().series, 8u);
  EXPECT_EQ(cache->stats().bytes, bytesBefore);

  // The file holds the pieces with the time of the batch they came from.
  const std::string file = readFile(cache->filePath());
  std::size_t stamps = 0;
  // Counts occurrences of the clock's second value as RFC 3339 text, the time "b" was stamped
  // with: both pieces carry it.
  for (std::size_t at = 0; (at = file.find("2024-05-01T10:20:31", at)) != std::string::npos; ++at) {
    ++stamps;
  }
  EXPECT_EQ(stamps, 2u);
  TestLog log2;
  // A fresh load sees the pieces in place of "b", between "a" and "c".
  EXPECT_EQ(idsIn(*NewInMemoryCache(100, true, tmp.str(), log2.logger)),
            (std::vector<std::string>{"a", "b", "b", "c"}));

  // A batch no longer held: nothing changes.
  cache->removeSent(CachedSeries{{held[0]}});
  // Once "a" is removed, replacing by its old pointer finds nothing: it returns an empty list and
  // leaves the cache as it was.
  EXPECT_TRUE(cache->replace(held[0], {batchOf(1, "a")}).empty());
  EXPECT_EQ(idsIn(*cache), (std::vector<std::string>{"b", "b", "c"}));
}

TEST(InMemoryCache, StartAndStopOnlyLog) {
  TempDir tmp;
  TestLog log;
  // The trailing slash does not double in the file path.
  auto cache = NewInMemoryCache(100, true, tmp.str() + "/", log.logger);
  EXPECT_EQ(cache->filePath(), tmp.str() + "/metrics_cache.json");
  cache->start();
  cache->add(batchOf(2, "a"));
  // stop with nothing pending leaves the file byte for byte and keeps the batches in memory.
  const std::string before = readFile(cache->filePath());
  cache->stop();
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(readFile(cache->filePath()), before);
  EXPECT_EQ(log.sink.count("Starting metric cache"), 1u);
  EXPECT_EQ(log.sink.count("Stopping metric cache"), 1u);
}

TEST(InMemoryCacheFile, HasTheExactLayout) {
  TempDir tmp;
  TestLog log;
  // The clock offsets of 7200, -12600 and 0 seconds print as +02:00, -03:30 and Z, and the
  // 120,000,000 ns of the second value print as .12, with trailing zeros of the fraction dropped.
  auto cache = NewInMemoryCache(
      100, true, tmp.str(), log.logger,
      sequenceClock(
          {{1714558830, 0, 7200}, {1714558830, 120'000'000, -12600}, {1714558830, 0, 0}}));
  cache->add({TimeSeries{{{"__name__", "halvern_cpu_usage"}, {"mode", ""}, {"", "orphan"}},
                         {{0.5, kMillis}}},
              TimeSeries{{}, {{0, 0}}}});
  cache->add({TimeSeries{{{"path", "C:\\dir \"x\""}},
                         {{1e-7, -5}, {1e21, 0}, {123456789, 0}, {-0.0, 7}}}});
  cache->add({});

  // Keys and fields with empty or zero values are left out: the label with an empty value keeps
  // only its name, the one with an empty name keeps only its value, a series without labels writes
  // "labels":null, a sample of value 0 at time 0 writes {}, -0.0 drops its value, and the empty
  // batch writes "metrics":null. Every size is 0 because each batch is far under one MiB.
  const std::string want =
      R"json([{"metrics":[{"labels":[{"name":"__name__","value":"halvern_cpu_usage"},)json"
      R"json({"name":"mode"},{"value":"orphan"}],"samples":[{"value":0.5,"timestamp":1714558830000}],)json"
      R"json("exemplars":null,"histograms":null},)json"
      R"json({"labels":null,"samples":[{}],"exemplars":null,"histograms":null}],)json"
      R"json("timestamp":"2024-05-01T12:20:30+02:00","size":0},)json"
      R"json({"metrics":[{"labels":[{"name":"path","value":"C:\\dir \"x\""}],)json"
      R"json("samples":[{"value":1e-07,"timestamp":-5},{"value":1e+21},{"value":123456789},)json"
      R"json({"timestamp":7}],"exemplars":null,"histograms":null}],)json"
      R"json("timestamp":"2024-05-01T06:50:30.12-03:30","size":0},)json"
      R"json({"metrics":null,"timestamp":"2024-05-01T10:20:30Z","size":0}])json";
  EXPECT_EQ(readFile(tmp.str() + "/metrics_cache.json"), want);
}

TEST(InMemoryCacheFile, RoundTripsBatchesTimesAndSizes) {
  TempDir tmp;
  MetricBatch big = batchOf(1024, "big");
  big[0].labels.push_back({"mount", "/mnt/ünï cödé \"q\" \\ \t"});
  big[0].labels.push_back({"empty", ""});
  // Samples at the limits of both fields: the extreme int64 times, the largest double, 0.1 + 0.2,
  // which needs seventeen digits, and a value above 1e20 that is still printed without an
  // exponent.
  big[1].samples = {{-0.25, -1},
                    {1e-300, std::numeric_limits<std::int64_t>::max()},
                    {std::numeric_limits<double>::max(), std::numeric_limits<std::int64_t>::min()},
                    {0.1 + 0.2, 0},
                    {123456789012345680000.0, 1}};
  // A series without labels and one without samples, which the file writes as null and must read
  // back equal.
  big[2].labels.clear();
  big[3].samples.clear();
  big[4].labels.push_back({"pad", std::string(kMiB, 'p')});  // the batch counts one MiB
  const MetricBatch small = {seriesOf("small", 42)};

  TestLog log;
  auto first =
      NewInMemoryCache(100, true, tmp.str(), log.logger,
                       sequenceClock({{1714558830, 987'654'321, 19800}, {-86400, 1, -36000}}));
  first->add(big);
  first->add(small);
  const std::string written = readFile(first->filePath());

  TestLog log2;
  // The fixed clock only stamps the batch that the second cache adds.
  auto second = NewInMemoryCache(100, true, tmp.str(), log2.logger, fixedClock({1714558830, 0, 0}));
  const auto loaded = log2.sink.withMessage("Loaded metrics from disk cache");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].level, LogLevel::Info);
  // One entry reports both batches loaded.
  EXPECT_EQ(loaded[0].field("loaded_metrics"), "2");
  auto got = second->get();
  ASSERT_EQ(got->batches.size(), 2u);
  EXPECT_EQ(*got->batches[0], big);
  EXPECT_EQ(*got->batches[1], small);
  // The loaded MiB-sized batch brings the MB figure to 1.
  EXPECT_EQ(second->currentSizeMB(), 1);

  // The next write keeps the loaded batches' time stamps and sizes as they were.
  second->add(small);
  const std::string rewritten = readFile(second->filePath());
  ASSERT_FALSE(written.empty());
  ASSERT_EQ(written.back(), ']');
  // The rewrite must start with the old file minus its closing ']', so the loaded batches keep
  // their written time stamps and sizes and the new batch is only appended.
  EXPECT_TRUE(rewritten.compare(0, written.size() - 1, written, 0, written.size() - 1) == 0);
  // (Plain checks: the file is too long to print on a failure.)
  EXPECT_NE(written.find(R"("timestamp":"2024-05-01T15:50:30.987654321+05:30","size":1})"),
            std::string::npos);
  EXPECT_NE(written.find(R"("timestamp":"1969-12-30T14:00:00.000000001-10:00","size":0}])"),
            std::string::npos);
}

TEST(InMemoryCacheFile, ReadsKeysInAnyCaseAndFillsWhatIsMissing) {
  TempDir tmp;
  // Keys in any case are accepted, nulls inside arrays and in place of whole batches are
  // tolerated, and unknown keys are skipped whatever their nested values.
  tmp.write("metrics_cache.json", R"json([
    {"METRICS": [
       {"Labels": [{"NAME": "__name__", "Value": "up"}, {"name": "empty"}, {"value": "v"}, null],
        "SAMPLES": [{"VALUE": 2, "TimeStamp": 1000}, null, {"value": null, "timestamp": null}],
        "exemplars": [{"labels": []}], "extra": {"deep": [1, 2.5, {"x": true}], "s": "t"}},
       null],
     "TIMESTAMP": "2024-05-01T10:20:30.5+02:00", "Size": 7, "unknown": "x"},
    {"metrics": null, "timestamp": null, "size": null},
    null
  ])json");
  TestLog log;
  auto cache = NewInMemoryCache(1, true, tmp.str(), log.logger, fixedClock({0, 0, 0}));
  ASSERT_EQ(cache->size(), 3u);
  // A null label becomes an empty pair, a null sample or one with null fields becomes {0, 0}, and
  // the null series becomes an empty one; the exemplars are not kept.
  const MetricBatch want = {TimeSeries{{{"__name__", "up"}, {"empty", ""}, {"", "v"}, {"", ""}},
                                       {{2, 1000}, {0, 0}, {0, 0}}},
                            TimeSeries{}};
  const auto got = cache->get();
  ASSERT_EQ(got->batches.size(), 3u);
  EXPECT_EQ(*got->batches[0], want);
  EXPECT_EQ(cache->currentSizeMB(), 7);  // as stored, though the series count says 0

  // The cap counts the bytes actually held, so nothing is evicted for the stored 7 MB.
  cache->add({seriesOf("new", 1, 5)});
  EXPECT_EQ(cache->size(), 4u);
  EXPECT_EQ(warningsIn(log), 0u);
  // The rewrite uses the lower-case keys and the usual layout, keeps the stored size 7, and writes
  // the batch with null fields and the null batch as empty batches at time zero.
  EXPECT_EQ(readFile(cache->filePath()),
            R"json([{"metrics":[{"labels":[{"name":"__name__","value":"up"},{"name":"empty"},)json"
            R"json({"value":"v"},{}],"samples":[{"value":2,"timestamp":1000},{},{}],)json"
            R"json("exemplars":null,"histograms":null},)json"
            R"json({"labels":null,"samples":null,"exemplars":null,"histograms":null}],)json"
            R"json("timestamp":"2024-05-01T10:20:30.5+02:00","size":7},)json"
            R"json({"metrics":null,"timestamp":"1970-01-01T00:00:00Z","size":0},)json"
            R"json({"metrics":null,"timestamp":"1970-01-01T00:00:00Z","size":0},)json"
            R"json({"metrics":[{"labels":[{"name":"__name__","value":"new"}],)json"
            R"json("samples":[{"value":1,"timestamp":5}],"exemplars":null,"histograms":null}],)json"
            R"json("timestamp":"1970-01-01T00:00:00Z","size":0}])json");
}

TEST(InMemoryCacheFile, RemovesTemporaryFilesACrashLeftBehind) {
  TempDir tmp;
  // Leftovers named like the cache's temporary files, the cache file name plus ".tmp-" and six
  // characters, are removed at start; a longer suffix or another base name is left alone, whatever
  // the content.
  tmp.write("metrics_cache.json.tmp-a1B2c3", "[{");
  tmp.write("metrics_cache.json.tmp-zzzzzz", "");
  tmp.write("metrics_cache.json.tmp-long-name", "x");  // not one of ours
  tmp.write("notes.tmp-a1B2c3", "x");
  tmp.write("metrics_cache.json", "[]");
  TestLog log;
  auto cache = NewInMemoryCache(100, true, tmp.str(), log.logger);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"metrics_cache.json", "metrics_cache.json.tmp-long-name",
                                         "notes.tmp-a1B2c3"}));
}

TEST(InMemoryCacheFile, CreatesDirectoriesAndAPrivateFile) {
  TempDir tmp;
  // An older file readable by all is replaced by a private one.
  tmp.write("a/b/c/metrics_cache.json", "[]");
  fs::permissions(tmp.path() / "a/b/c/metrics_cache.json", fs::perms(0644));
  // Removing a/b takes the old file with it, so the cache must create b and c itself.
  fs::remove_all(tmp.path() / "a/b");

  // A zero umask lets the modes below come from the cache alone; umask is per process, so it is
  // restored right after.
  const mode_t oldMask = ::umask(0);
  TestLog log;
  auto cache = NewInMemoryCache(100, true, tmp.str() + "/a/b/c", log.logger);
  cache->add(batchOf(1, "x"));
  ::umask(oldMask);

  EXPECT_EQ(modeOf(tmp.path() / "a/b"), 0755u);
  EXPECT_EQ(modeOf(tmp.path() / "a/b/c"), 0755u);
  EXPECT_EQ(modeOf(tmp.path() / "a/b/c/metrics_cache.json"), 0600u);
  // Only the cache file is left, with no temporary file beside it.
  EXPECT_EQ(entriesIn(tmp.path() / "a/b/c"), 1u);

  tmp.write("d/metrics_cache.json", "[]");
  // An existing 0644 file is replaced by a 0600 one on the next write.
  fs::permissions(tmp.path() / "d/metrics_cache.json", fs::perms(0644));
  auto other = NewInMemoryCache(100, true, tmp.str() + "/d", log.logger);
  other->add(batchOf(1, "y"));
  EXPECT_EQ(modeOf(tmp.path() / "d/metrics_cache.json"), 0600u);
}

TEST(InMemoryCacheFile, FailedSaveLeavesTheOldFileWhole) {
  const std::string old =
      R"json([{"metrics":null,"timestamp":"2024-05-01T10:20:30Z","size":0}])json";
  enum class Fault { TimeOutOfRange, TempFileUncreatable, WriteFails };
  struct Case {
    const char* name;
    Fault fault;
    const char* message;
  };
  const Case cases[] = {
      {"time stamp RFC 3339 cannot hold", Fault::TimeOutOfRange, "Failed to marshal cache data"},
      {"temporary file cannot be created", Fault::TempFileUncreatable,
       "Failed to save cache to disk"},
      {"write fails half way", Fault::WriteFails, "Failed to save cache to disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string dir = tmp.str() + "/data";
    if (c.fault == Fault::TempFileUncreatable) {
      // A directory so deep that the file's own path still fits in PATH_MAX but the longer
      // name of the temporary file does not: works even for root, unlike permission bits.
      const std::size_t want = PATH_MAX - 26;
      while (dir.size() + 201 < want) dir += "/" + std::string(200, 'd');
      // Components of 200 bytes are added while another still fits, then one last component fills
      // the path to exactly PATH_MAX - 26 bytes. The file path adds "/metrics_cache.json", 19
      // bytes, ending 7 short of PATH_MAX, while a name with the 11-byte ".tmp-" and six-character
      // suffix seen in the leftover test runs 4 past it.
      dir += "/" + std::string(want - dir.size() - 1, 'e');
      ASSERT_EQ(dir.size(), want);
    }
    fs::create_directories(dir);
    const std::string file = dir + "/metrics_cache.json";
    // The old file's content, checked byte for byte after the failed save.
    std::ofstream(file) << old;

    TestLog log;
    auto cache =
        NewInMemoryCache(100, true, dir, log.logger,
                         fixedClock(c.fault == Fault::TimeOutOfRange ? ZonedTime{253402300800, 0, 0}
                                                                     : ZonedTime{0, 0, 0}));
    // The old file's single batch was loaded.
    ASSERT_EQ(cache->size(), 1u);

    struct rlimit oldLimit {};
    struct sigaction oldAction {};
    if (c.fault == Fault::WriteFails) {
      // Writes beyond 16 bytes fail with EFBIG instead of raising SIGXFSZ.
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &oldAction), 0);
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
      struct rlimit small = oldLimit;
      // 16 bytes is less than the new file needs, so writing the temporary file breaks off midway.
      small.rlim_cur = 16;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    cache->add(batchOf(3, "new"));
    // The limit and the signal action apply to the whole process, so both are restored at once.
    if (c.fault == Fault::WriteFails) {
      ::setrlimit(RLIMIT_FSIZE, &oldLimit);
      ::sigaction(SIGXFSZ, &oldAction, nullptr);
    }

    const auto failures = log.sink.withMessage(c.message);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, LogLevel::Error);
    EXPECT_NE(failures[0].field("error").value_or(""), "");
    // The old file stays byte for byte and no temporary file remains, while the new batch is kept
    // in memory anyway.
    EXPECT_EQ(readFile(file), old);
    EXPECT_EQ(entriesIn(dir), 1u) << "a temporary file was left behind";
    EXPECT_EQ(cache->size(), 2u);
  }
}

TEST(InMemoryCacheFile, KeepsNonFiniteSamplesAsTheStringsPrometheusWrites) {
  TempDir tmp;
  TestLog log;
  auto cache = NewInMemoryCache(100, true, tmp.str(), log.logger, fixedClock({0, 0, 0}));
  const double inf = std::numeric_limits<double>::infinity();
  const MetricBatch batch = {
      TimeSeries{{{"__name__", "a"}}, {{std::nan(""), 1}, {1.5, 2}, {inf, 3}}},
      TimeSeries{{{"__name__", "b"}}, {{-inf, 0}}}};
  cache->add(batch);
  cache->add({seriesOf("c")});  // a rewrite with the same samples: still nothing to warn about
  EXPECT_EQ(warningsIn(log), 0u);
  const std::string text = readFile(cache->filePath());
  // Compared up to the first time stamp string: non-finite values are written as the quoted
  // strings "NaN", "+Inf" and "-Inf", and the -Inf sample at time 0 omits its timestamp.
  EXPECT_EQ(text.substr(0, text.find("\"timestamp\":\"")),
            R"json([{"metrics":[{"labels":[{"name":"__name__","value":"a"}],)json"
            R"json("samples":[{"value":"NaN","timestamp":1},{"value":1.5,"timestamp":2},)json"
            R"json({"value":"+Inf","timestamp":3}],"exemplars":null,"histograms":null},)json"
            R"json({"labels":[{"name":"__name__","value":"b"}],"samples":[{"value":"-Inf"}],)json"
            R"json("exemplars":null,"histograms":null}],)json");

  // They read back as they were.
  TestLog log2;
  auto reread = NewInMemoryCache(100, true, tmp.str(), log2.logger);
  const auto got = reread->get();
  ASSERT_EQ(got->batches.size(), 2u);
  const MetricBatch& back = *got->batches[0];
  ASSERT_EQ(back.size(), 2u);
  ASSERT_EQ(back[0].samples.size(), 3u);
  // NaN is checked with isnan, since it never compares equal.
  EXPECT_TRUE(std::isnan(back[0].samples[0].value));
  EXPECT_EQ(back[0].samples[1], (Sample{1.5, 2}));
  EXPECT_EQ(back[0].samples[2], (Sample{inf, 3}));
  EXPECT_EQ(back[1].samples, (std::vector<Sample>{{-inf, 0}}));
  EXPECT_EQ(back[1].labels, batch[1].labels);
  // Those strings load without a parse error.
  EXPECT_EQ(log2.sink.count("Failed to unmarshal cache data"), 0u);
}

TEST(InMemoryCacheFile, RefusesBadFilesAndStartsEmpty) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Arrays nested 100 deep under an unknown key: the load refuses them even though the key itself
  // would be skipped.
  const std::string nestedUnderIgnoredKey =
      R"([{"extra":)" + std::string(100, '[') + std::string(100, ']') + "}]";
  // Each case fails to load for a different reason: text that is not JSON, wrong types in known
  // fields, numbers out of range, invalid UTF-8 and runaway nesting.
  const Case cases[] = {
      {"not JSON", "metrics cache\n"},
      {"empty", ""},
      {"truncated", R"([{"metrics":[{"labels":[{"name":"a")"},
      {"text after the value", "[] []"},
      {"object at the top", R"({"metrics":[]})"},
      {"number at the top", "42"},
      {"batch is a string", R"(["batch"])"},
      {"size is text", R"([{"size":"1"}])"},
      {"size is a fraction", R"([{"size":1.5}])"},
      {"labels is an object", R"([{"metrics":[{"labels":{"name":"a"}}]}])"},
      {"label value is a number", R"([{"metrics":[{"labels":[{"value":1}]}]}])"},
      {"sample value is text", R"([{"metrics":[{"samples":[{"value":"1"}]}]}])"},
      {"sample time beyond 64 bits",
       R"([{"metrics":[{"samples":[{"timestamp":9223372036854775808}]}]}])"},
      {"sample value overflows", R"([{"metrics":[{"samples":[{"value":1e999}]}]}])"},
      {"time stamp is not RFC 3339", R"([{"timestamp":"yesterday"}])"},
      {"time stamp is a number", R"([{"timestamp":1714558830}])"},
      {"invalid UTF-8", "[{\"metrics\":[{\"labels\":[{\"name\":\"\xff\"}]}]}]"},
      {"a million open arrays", std::string(1'000'000, '[')},
      {"deep nesting under an ignored key", nestedUnderIgnoredKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string file = tmp.write("metrics_cache.json", c.text);
    TestLog log;
    // A cap of 1 MB with the mirror on; each case gets its own directory.
    auto cache = NewInMemoryCache(1, true, tmp.str(), log.logger);
    const auto failures = log.sink.withMessage("Failed to unmarshal cache data");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, LogLevel::Error);
    EXPECT_NE(failures[0].field("error").value_or(""), "");
    EXPECT_EQ(cache->size(), 0u);
    EXPECT_EQ(log.sink.count("Loaded metrics from disk cache"), 0u);
    // The bad file stays as it was; the failed load does not delete it.
    EXPECT_TRUE(readFile(file) == c.text) << "the file must stay until the next write";

    // The first write replaces the bad file, so a new cache loads only "fresh".
    cache->add(batchOf(1, "fresh"));
    TestLog log2;
    EXPECT_EQ(idsIn(*NewInMemoryCache(1, true, tmp.str(), log2.logger)),
              std::vector<std::string>{"fresh"});
  }
}

TEST(InMemoryCacheFile, UncreatableDirectoryIsLoggedAndTheCacheGoesOn) {
  TempDir tmp;
  tmp.write("file", "x");
  TestLog log;
  // A path through a regular file cannot be created; the error says "not a directory".
  auto cache = NewInMemoryCache(100, true, tmp.str() + "/file/cache", log.logger);
  cache->add(batchOf(2, "a"));
  const auto failures = log.sink.withMessage("Failed to create cache directory");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0].field("error").value_or(""), testing::HasSubstr("not a directory"));
  // The cache keeps working in memory.
  EXPECT_EQ(idsIn(*cache), std::vector<std::string>{"a"});
}

TEST(InMemoryCacheFile, ClearRemovesTheFileAndLogsOnlyRealFailures) {
  TempDir tmp;
  TestLog log;
  auto cache = NewInMemoryCache(100, true, tmp.str(), log.logger);
  cache->clear();  // no file yet: nothing to report
  cache->add(batchOf(2, "a"));
  ASSERT_TRUE(fs::exists(cache->filePath()));
  cache->clear();
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(cache->currentSizeMB(), 0);
  EXPECT_FALSE(fs::exists(cache->filePath()));
  // Each clear logs, even the one with no file to remove.
  EXPECT_EQ(log.sink.count("Cache cleared"), 2u);
  EXPECT_EQ(log.sink.count("Failed to remove cache file"), 0u);

  // A directory in the file's place can be neither read, replaced nor removed.
  TempDir blocked;
  // A non-empty directory in the cache file's place: reading it fails, renaming a temporary file
  // over it fails, and removing it fails.
  blocked.write("metrics_cache.json/keep", "x");
  TestLog log2;
  auto stuck = NewInMemoryCache(100, true, blocked.str(), log2.logger);
  const auto readFailures = log2.sink.withMessage("Failed to read cache file");
  ASSERT_EQ(readFailures.size(), 1u);
  EXPECT_EQ(readFailures[0].field("error"), "read " + stuck->filePath() + ": is a directory");
  stuck->add(batchOf(1, "b"));
  EXPECT_EQ(log2.sink.count("Failed to save cache to disk"), 1u);
  stuck->clear();
  EXPECT_EQ(log2.sink.count("Failed to remove cache file"), 1u);
  // Only the directory remains, so no temporary file is left after the failed save.
  EXPECT_EQ(entriesIn(blocked.path()), 1u);
}

TEST(InMemoryCache, ConcurrentUseLosesAndRepeatsNoBatch) {
  TempDir tmp;
  TestLog log;
  // Info level keeps the debug entries of a hundred adds out of the sink.
  log.logger.setLevel(LogLevel::Info);
  auto cache = NewInMemoryCache(100, true, tmp.str(), log.logger);
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 25;
  std::atomic<int> writersLeft{kWriters};
  std::multiset<std::string> sent;
  {
    std::vector<std::jthread> threads;
    threads.reserve(kWriters + 1);
    for (int w = 0; w < kWriters; ++w) {
      // Four writers add 25 batches each, with ids "w-i".
      threads.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) {
          cache->add(batchOf(2, std::to_string(w) + "-" + std::to_string(i)));
        }
        --writersLeft;
      });
    }
    threads.emplace_back([&] {
      // The sender's retry: take everything, "deliver" it, remove it.
      for (bool last = false; !last;) {
        // writersLeft is read before the size check, so the pass that sees zero starts after every
        // writer is done and its get sees every remaining batch; that pass is the last.
        last = writersLeft.load() == 0;
        if (cache->size() == 0) continue;
        auto got = cache->get();
        for (const auto& b : got->batches) sent.insert(idOf(*b));
        // Removes exactly what this get handed out, leaving anything added meanwhile.
        cache->removeSent(*got);
      }
    });
  }
  // The jthreads joined at the end of the block; what was sent plus what remains must equal every
  // added id exactly once.
  std::multiset<std::string> seen = sent;
  const auto remaining = idsIn(*cache);
  seen.insert(remaining.begin(), remaining.end());
  std::multiset<std::string> all;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) all.insert(std::to_string(w) + "-" + std::to_string(i));
  }
  EXPECT_EQ(seen, all);
  EXPECT_EQ(cache->size(), 0u) << "the last retry ran after every addition";
  EXPECT_FALSE(fs::exists(cache->filePath()));
}

// ---------------------------------------------------------------------------------------------
// Loading any file a cache could have written

TEST(InMemoryCacheFile, LoadsALargeFileKeepingTheNewestBatchesWithinTheCap) {
  TempDir tmp;
  // A file from a cache with a larger cap: 800 batches of 100 series, some 12 MB.
  std::deque<CachedMetric> written;
  // Batches stamped with seconds 0 to 799, written straight to text with appendCacheJson.
  for (int b = 0; b < 800; ++b) {
    written.push_back(
        {std::make_shared<const MetricBatch>(batchOf(100, "b" + std::to_string(b))), {b, 0, 0}, 0});
  }
  std::string text;
  EncodeStats stats;
  ASSERT_TRUE(appendCacheJson(text, written, stats).ok());
  ASSERT_GT(text.size(), std::size_t{12'000'000});
  tmp.write("metrics_cache.json", text);

  TestLog log;
  std::vector<std::size_t> evicted;
  CacheOptions options;
  options.onEvicted = [&](std::size_t series) { evicted.push_back(series); };
  // A cap of 1 MB, so the load must drop all but the newest batches.
  auto cache = NewInMemoryCache(1, true, tmp.str(), log.logger, options);

  // The newest batches that fit in one MiB.
  std::vector<std::string> newest;
  std::uint64_t fit = 0;
  // Counts from the newest down until the running total passes one MiB; that batch and all older
  // ones are the ones dropped.
  for (int b = 799; b >= 0; --b) {
    fit += InMemoryCache::estimateBytes(*written[static_cast<std::size_t>(b)].metrics);
    if (fit > kMiB) break;
    newest.insert(newest.begin(), "b" + std::to_string(b));
  }
  ASSERT_GT(newest.size(), 10u);
  const std::size_t gone = 800 - newest.size();
  EXPECT_EQ(idsIn(*cache), newest);
  // The drop is reported once as a summary, with the batch and series counts of everything
  // dropped.
  const auto dropped = log.sink.withMessage("Dropped oldest cached batches over the cache cap");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, LogLevel::Warn);
  EXPECT_EQ(dropped[0].field("batches"), std::to_string(gone));
  EXPECT_EQ(dropped[0].field("count"), std::to_string(gone * 100));
  const auto loaded = log.sink.withMessage("Loaded metrics from disk cache");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].field("loaded_metrics"), std::to_string(newest.size()));
  // No per-batch eviction warnings come on top of the summary.
  EXPECT_EQ(warningsIn(log), 1u) << "one warning only";
  // onEvicted still fires once per dropped batch, with its 100 series.
  EXPECT_EQ(evicted, std::vector<std::size_t>(gone, 100));
  EXPECT_EQ(log.sink.count("Failed to unmarshal cache data"), 0u);
}

TEST(InMemoryCacheFile, AFifoInPlaceOfTheFileDoesNotHoldUpTheStart) {
  TempDir tmp;
  const std::string fifo = (tmp.path() / "metrics_cache.json").string();
  // A FIFO with no writer: opening it for reading would wait for one.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TestLog log;
  auto pending = std::async(std::launch::async,
                            [&] { return NewInMemoryCache(100, true, tmp.str(), log.logger); });
  // Ten seconds is the bound, so a start that blocks fails the test instead of hanging it.
  if (pending.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "the load blocked on the FIFO";
    // Let the blocked open and read come back, so the test ends.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  auto cache = pending.get();
  const auto failures = log.sink.withMessage("Failed to read cache file");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, LogLevel::Error);
  // The load refuses anything that is not a regular file, with this message.
  EXPECT_EQ(failures[0].field("error"), "read " + fifo + ": not a regular file");
  EXPECT_EQ(cache->size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Writing the mirror at most once per delay

// Keeps scheduled writes until the test runs them.
struct ManualScheduler {
  struct Job {
    Duration delay;
    std::function<void()> fn;
  };
  std::vector<Job> jobs;

  FlushScheduler fn() {
    return [this](Duration delay, std::function<void()> f) {
      jobs.push_back({delay, std::move(f)});
    };
  }
  void runAll() {
    // Jobs are moved out first, so a job that schedules another puts it in the fresh list to wait
    // for the next runAll; clear makes the moved-from vector certainly empty.
    std::vector<Job> due = std::move(jobs);
    jobs.clear();
    for (Job& j : due) j.fn();
  }
};

// Returns 0 for a missing file. A file replaced by rename gets a new inode, so an unchanged inode
// means no rewrite took place.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(InMemoryCacheFile, ChangesReachTheFileInOneScheduledWrite) {
  TempDir tmp;
  TestLog log;
  ManualScheduler scheduler;
  CacheOptions options;
  options.scheduleFlush = scheduler.fn();
  options.flushDelay = std::chrono::milliseconds(1500);
  auto cache = NewInMemoryCache(100, true, tmp.str(), log.logger, options);
  const std::string file = cache->filePath();

  cache->add(batchOf(2, "a"));
  cache->add(batchOf(2, "b"));
  cache->add(batchOf(2, "c"));
  EXPECT_FALSE(fs::exists(file)) << "nothing is written before the delay";
  ASSERT_EQ(scheduler.jobs.size(), 1u) << "one write for any number of changes";
  EXPECT_EQ(scheduler.jobs[0].delay, std::chrono::milliseconds(1500));

  // Running the one job writes all three batches at once.
  scheduler.runAll();
  TestLog reader;
  EXPECT_EQ(idsIn(*NewInMemoryCache(100, true, tmp.str(), reader.logger)),
            (std::vector<std::string>{"a", "b", "c"}));

  // A change after the write schedules the next one; Stop writes it at once.
  cache->add(batchOf(2, "d"));
  // After the write, a new change schedules a new job.
  ASSERT_EQ(scheduler.jobs.size(), 1u);
  cache->stop();
  EXPECT_EQ(idsIn(*NewInMemoryCache(100, true, tmp.str(), reader.logger)),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  const ino_t afterStop = inodeOf(file);
  // The job left from "d" runs after stop has already written, so it must not rewrite.
  scheduler.runAll();
  EXPECT_EQ(inodeOf(file), afterStop) << "the late write had nothing left to do";

  // An emptied cache removes its file at once, without waiting for the scheduler.
  cache->add(batchOf(2, "e"));
  // Emptying the cache removes the file at once, and the later job does not bring it back.
  cache->removeSent(*cache->get());
  EXPECT_FALSE(fs::exists(file));
  scheduler.runAll();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(log.sink.count("Failed to save cache to disk"), 0u);
}

TEST(InMemoryCacheFile, AWriteScheduledBeforeTheCacheWentDoesNothing) {
  TempDir tmp;
  TestLog log;
  ManualScheduler scheduler;
  CacheOptions options;
  options.scheduleFlush = scheduler.fn();
  auto cache = NewInMemoryCache(100, true, tmp.str(), log.logger, options);
  const std::string file = cache->filePath();
  cache->add(batchOf(2, "a"));
  ASSERT_EQ(scheduler.jobs.size(), 1u);
  cache.reset();  // writes what was pending
  TestLog reader;
  EXPECT_EQ(idsIn(*NewInMemoryCache(100, true, tmp.str(), reader.logger)),
            std::vector<std::string>{"a"});
  const ino_t written = inodeOf(file);
  scheduler.runAll();  // must not touch the freed cache (the sanitizer builds would see it)
  EXPECT_EQ(inodeOf(file), written);
}

TEST(InMemoryCacheFile, ScheduledWritesOnAnotherThreadEndWithTheWholeContent) {
  TempDir tmp;
  TestLog log;
  log.logger.setLevel(LogLevel::Info);
  std::mutex threadsMu;
  std::vector<std::jthread> threads;
  CacheOptions options;
  // Each write runs on a thread of its own, as on an event loop other than the adding thread.
  options.scheduleFlush = [&](Duration, std::function<void()> fn) {
    // Scheduled writes start at once on their own thread, ignoring the delay; the mutex guards the
    // thread list, which the test clears later.
    std::lock_guard lock(threadsMu);
    threads.emplace_back(std::move(fn));
  };
  auto cache = NewInMemoryCache(100, true, tmp.str(), log.logger, options);
  std::vector<std::string> all;
  for (int i = 0; i < 200; ++i) {
    all.push_back(std::to_string(i));
    cache->add(batchOf(3, all.back()));
  }
  // stop writes what is pending while flush threads may still be running.
  cache->stop();
  const auto held = idsIn(*cache);
  // The cache is destroyed while flush threads may still run; they must find nothing of it to
  // touch.
  cache.reset();
  {
    std::lock_guard lock(threadsMu);
    threads.clear();  // joins
  }
  // All 200 ids, in the order added.
  EXPECT_EQ(held, all);
  TestLog reader;
  // The file ends up with all 200 batches in order, whatever order the flush threads ran in.
  EXPECT_EQ(idsIn(*NewInMemoryCache(100, true, tmp.str(), reader.logger)), all);
  EXPECT_EQ(log.sink.count("Failed to save cache to disk"), 0u);
}

// ---------------------------------------------------------------------------------------------
// A reload keeps the cache

TEST(InMemoryCache, AdoptMovesEveryBatchInFrontAndEvictsForTheNewCap) {
  TestLog log;
  auto old = NewInMemoryCache(100, false, "", log.logger,
                              sequenceClock({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}));
  // Four batches of four series with 100 KiB pads, about 400 KiB each.
  for (int i = 1; i <= 4; ++i) old->add(paddedBatch(4, "o" + std::to_string(i), 100 * 1024));
  std::vector<std::size_t> evicted;
  CacheOptions options;
  options.clock = fixedClock({9, 0, 0});
  options.onEvicted = [&](std::size_t series) { evicted.push_back(series); };
  // A cap of 1 MB and a fixed clock for the fresh cache.
  auto fresh = NewInMemoryCache(1, false, "", log.logger, options);
  fresh->add(paddedBatch(1, "n1", 100 * 1024));
  // Clearing the sink leaves only what the adoption logs.
  log.sink.clear();

  fresh->adoptFrom(*old);
  // Some 1700 KiB for a cap of 1024: the two oldest go, in one warning.
  EXPECT_EQ(idsIn(*fresh), (std::vector<std::string>{"o3", "o4", "n1"}));
  const auto warned = log.sink.withMessage("Evicted oldest metric batch, size: 0MB");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("batches"), "2");
  EXPECT_EQ(warned[0].field("series"), "8");
  // onEvicted fires once per evicted batch.
  EXPECT_EQ(evicted, (std::vector<std::size_t>{4, 4}));
  // The old cache is emptied, its stats included.
  EXPECT_EQ(old->size(), 0u);
  EXPECT_EQ(old->stats().series, 0u);
  const CacheStats stats = fresh->stats();
  EXPECT_EQ(stats.batches, 3u);
  EXPECT_EQ(stats.series, 9u);
  // About 900 KiB remain: two old batches and the fresh one.
  EXPECT_EQ(stats.bytes, 2 * InMemoryCache::estimateBytes(paddedBatch(4, "o3", 100 * 1024)) +
                             InMemoryCache::estimateBytes(paddedBatch(1, "n1", 100 * 1024)));
}

TEST(InMemoryCacheFile, AdoptLeavesOneFileWithEverything) {
  enum class Where { SameDir, OtherDir, NewHasNoFile, OldHadNoFile };
  struct Case {
    const char* name;
    Where where;
  };
  const Case cases[] = {
      {"same directory", Where::SameDir},
      {"another directory", Where::OtherDir},
      {"new cache without a file", Where::NewHasNoFile},
      {"old cache without a file", Where::OldHadNoFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string oldDir = tmp.str() + "/old";
    const std::string newDir = c.where == Where::SameDir ? oldDir : tmp.str() + "/new";
    TestLog log;
    // OldHadNoFile turns the mirror off for the old cache only; SameDir shares one directory.
    auto old = NewInMemoryCache(100, c.where != Where::OldHadNoFile, oldDir, log.logger);
    old->add(batchOf(2, "a"));
    old->add(batchOf(2, "b"));
    const std::string oldFile = oldDir + "/metrics_cache.json";

    CacheOptions options;
    options.loadFile = false;  // the batches come from the old cache, not twice
    auto fresh = NewInMemoryCache(100, c.where != Where::NewHasNoFile, newDir, log.logger, options);
    EXPECT_EQ(fresh->size(), 0u);
    fresh->adoptFrom(*old);
    EXPECT_EQ(idsIn(*fresh), (std::vector<std::string>{"a", "b"}));

    // The old cache is empty, and what a sender that has not quite stopped still adds to it no
    // longer touches the file.
    EXPECT_EQ(old->size(), 0u);
    // After adopt, the old cache's add, clear and stop must not touch the file that either cache
    // uses.
    old->add(batchOf(2, "late"));
    old->clear();
    old->stop();
    old.reset();
    if (c.where == Where::NewHasNoFile) {
      EXPECT_FALSE(fs::exists(oldFile)) << "its batches live in memory only now";
      continue;
    }
    if (c.where == Where::OtherDir) {
      // Adopting into another directory moves the file: the old one is removed.
      EXPECT_FALSE(fs::exists(oldFile));
    }
    TestLog reader;
    EXPECT_EQ(idsIn(*NewInMemoryCache(100, true, newDir, reader.logger)),
              (std::vector<std::string>{"a", "b"}));
    // Neither cache in this case loaded a file, so the entry never appears in this log.
    EXPECT_EQ(log.sink.count("Loaded metrics from disk cache"), 0u);
  }
}

// What a fresh cache loads from `dir`'s mirror: the ids of its batches, oldest first.
std::vector<std::string> idsInMirror(const std::string& dir) {
  TestLog reader;
  return idsIn(*NewInMemoryCache(100, true, dir, reader.logger));
}

TEST(InMemoryCacheFile, HeldBatchesStayInTheMirrorUntilTheirHoldGoes) {
  TempDir tmp;
  TestLog log;
  auto cache = NewInMemoryCache(100, true, tmp.str(), log.logger);
  cache->add(batchOf(2, "cached"));
  MetricBatch fresh = batchOf(3, "fresh");
  // The hold puts a copy of the batch into the mirror only; the cache's own batches and stats are
  // unchanged.
  std::shared_ptr<MirrorHold> first = cache->holdUntilConfirmed(fresh);
  ASSERT_NE(first, nullptr);
  fresh.clear();  // the sender moves and splits its batch: the mirror keeps its own copy
  std::shared_ptr<MirrorHold> second = cache->holdUntilConfirmed(batchOf(1, "next"));
  // Held batches are in the file after the cached ones, and nowhere else.
  EXPECT_EQ(idsInMirror(tmp.str()), (std::vector<std::string>{"cached", "fresh", "next"}));
  EXPECT_EQ(idsIn(*cache), (std::vector<std::string>{"cached"}));
  EXPECT_EQ(cache->stats().series, 2u);

  // Dropping the hold removes its batch from the mirror.
  first.reset();  // delivered
  EXPECT_EQ(idsInMirror(tmp.str()), (std::vector<std::string>{"cached", "next"}));
  cache->removeSent(*cache->get());
  EXPECT_EQ(idsInMirror(tmp.str()), (std::vector<std::string>{"next"}));
  second.reset();
  EXPECT_FALSE(fs::exists(cache->filePath())) << "nothing unconfirmed, no file";

  // A hold that outlives its cache does nothing when it goes.
  std::shared_ptr<MirrorHold> late = cache->holdUntilConfirmed(batchOf(1, "late"));
  cache.reset();
  // Releasing the hold after the cache is gone leaves the file as the cache last wrote it, with
  // "late" still in it.
  late.reset();
  EXPECT_EQ(idsInMirror(tmp.str()), (std::vector<std::string>{"late"}));

  TestLog quiet;
  EXPECT_EQ(NewInMemoryCache(100, false, "", quiet.logger)->holdUntilConfirmed(batchOf(1, "x")),
            nullptr)
      << "no mirror, nothing to hold";
}

TEST(InMemoryCacheFile, AnAdoptingCacheMirrorsAndReleasesTheHeldBatches) {
  TempDir tmp;
  TestLog log;
  auto old = NewInMemoryCache(100, true, tmp.str() + "/old", log.logger);
  std::shared_ptr<MirrorHold> hold = old->holdUntilConfirmed(batchOf(1, "in-flight"));
  CacheOptions options;
  options.loadFile = false;
  auto next = NewInMemoryCache(100, true, tmp.str() + "/new", log.logger, options);
  // The hold taken on the old cache moves with the adoption.
  next->adoptFrom(*old);
  old.reset();
  next->add(batchOf(1, "cached"));
  // Held batches come after the cached one in the new mirror.
  EXPECT_EQ(idsInMirror(tmp.str() + "/new"), (std::vector<std::string>{"cached", "in-flight"}));
  // Releasing the hold rewrites the new mirror without it.
  hold.reset();
  EXPECT_EQ(idsInMirror(tmp.str() + "/new"), (std::vector<std::string>{"cached"}));
}

TEST(InMemoryCache, StatsFollowEveryChange) {
  TestLog log;
  std::vector<std::size_t> evicted;
  CacheOptions options;
  options.onEvicted = [&](std::size_t series) { evicted.push_back(series); };
  auto cache = NewInMemoryCache(1, false, "", log.logger, options);
  // Each batch's samples a little apart in time, the earliest not the first.
  auto stamped = [](MetricBatch b, std::int64_t earliestMs) {
    // Times fall from the first series to the last, so the earliest sample is the last one: for
    // "ab", series 0 is at 1001 and series 1 at 1000.
    for (std::size_t i = 0; i < b.size(); ++i) {
      b[i].samples[0].timestamp = earliestMs + static_cast<std::int64_t>(b.size() - 1 - i);
    }
    return b;
  };
  const MetricBatch ab = stamped(paddedBatch(2, "ab", 100 * 1024), 1000);
  const MetricBatch cd = stamped(paddedBatch(2, "cd", 400 * 1024), 2000);
  const MetricBatch ef = stamped(paddedBatch(1, "ef", 30 * 1024), 3000);
  // An empty cache reports 0.
  EXPECT_EQ(cache->stats().oldestSampleMs, 0);
  cache->add(ab);
  EXPECT_EQ(cache->stats().bytes, InMemoryCache::estimateBytes(ab));
  EXPECT_EQ(cache->stats().oldestSampleMs, 1000);
  cache->add(cd);
  auto sent = cache->get();
  cache->add(ef);  // some 1030 KiB: "ab" goes
  // The evicted batch, with its two series.
  EXPECT_EQ(evicted, std::vector<std::size_t>{2});
  CacheStats stats = cache->stats();
  EXPECT_EQ(stats.batches, 2u);
  EXPECT_EQ(stats.series, 3u);
  EXPECT_EQ(stats.bytes, InMemoryCache::estimateBytes(cd) + InMemoryCache::estimateBytes(ef));
  // oldestSampleMs is the minimum sample time of what remains.
  EXPECT_EQ(stats.oldestSampleMs, 2000);
  // sent held "ab", already evicted, and "cd"; only "cd" is still there to remove.
  cache->removeSent(*sent);
  stats = cache->stats();
  EXPECT_EQ(stats.batches, 1u);
  EXPECT_EQ(stats.series, 1u);
  EXPECT_EQ(stats.bytes, InMemoryCache::estimateBytes(ef));
  EXPECT_EQ(stats.oldestSampleMs, 3000);
  cache->clear();
  stats = cache->stats();
  // clear resets every count.
  EXPECT_EQ(stats.batches + stats.series + stats.bytes, 0u);
  EXPECT_EQ(stats.oldestSampleMs, 0);
}

}  // namespace
}  // namespace halvern
