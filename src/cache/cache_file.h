// The cache's file form: a JSON array of cached batches, and the file operations around it.
//
//   [{"metrics":[{"labels":[{"name":"n","value":"v"}],"samples":[{"value":1.5,"timestamp":1}],
//     "exemplars":null,"histograms":null}],"timestamp":"2024-05-01T10:20:30+02:00","size":0}]
//
// Label keys are left out when empty, sample keys when zero. A sample value JSON has no number
// for is the string "NaN", "+Inf" or "-Inf", as Prometheus's JSON API writes it. Reading matches
// keys without regard to letter case, ignores other keys, and takes a missing key or null as
// empty or zero.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/metric_types.h"
#include "common/result.h"
#include "common/text.h"

namespace halvern {

inline constexpr std::string_view kCacheFileName = "metrics_cache.json";

// One cached batch.
struct CachedMetric {
  // Shared with the sender: Get hands out this very batch, and removeSent finds it again by
  // its address, so the cache and a sender in the middle of a retry both hold it.
  std::shared_ptr<const MetricBatch> metrics;
  ZonedTime timestamp;
  std::int64_t size = 0;  // estimated whole MiB, as written to the file
  // What the batch's series take in the file form; what the cache's cap bounds. Set by the cache
  // when it takes the batch.
  std::uint64_t bytes = 0;
};

// Appends the JSON number for `v` (finite): the shortest text that reads back as the same
// double, in exponent form below 1e-6 and from 1e21 up ("0.5", "123456789", "1e-07", "1e+21").
void appendJsonNumber(std::string& out, double v);

// The bytes `ts` takes in the file form (its object and the comma after it). Exact: the series is
// written into a scratch buffer of the calling thread.
std::uint64_t seriesJsonBytes(const TimeSeries& ts);

// Counts of one encoding, for the caller's figures.
struct EncodeStats {
  std::size_t series = 0;
};

using JsonWriteFn = std::function<Error(std::string_view)>;

// False when a batch's time stamp cannot be written in RFC 3339 (a year outside 0000 to 9999):
// the one way the cache cannot be put into its file form.
bool representable(const std::deque<CachedMetric>& batches);

// Appends the whole cache as compact JSON. Fails only where `representable` is false; `out` then
// holds a partial text.
Error appendCacheJson(std::string& out, const std::deque<CachedMetric>& batches,
                      EncodeStats& stats);

// The same text, handed to `write` in pieces of a little over `chunkBytes`, built in `buffer`
// (which keeps its capacity for the next call). Stops at the first error of `write`.
Error streamCacheJson(const std::deque<CachedMetric>& batches, EncodeStats& stats,
                      std::string& buffer, std::size_t chunkBytes, const JsonWriteFn& write);

// Receives each batch as soon as the reader has it whole, in file order.
using CachedBatchSink = std::function<void(CachedMetric)>;

// Reads the file form, handing the batches to `sink`; an error once it finds the text is not the
// file form (batches handed on before then are to be thrown away). Refuses nesting deeper than
// the layout could ever need.
Error parseCacheJson(std::string_view text, const CachedBatchSink& sink);
// The same, collected.
Result<std::vector<CachedMetric>> parseCacheJson(std::string_view text);

struct CacheFileError {
  Error error;
  bool readFailed = false;  // the file could not be read (as opposed to: it is not the file form)
};

// Reads the file form from `fd` in chunks, so neither the whole text nor more than one batch
// under construction is held here. `path` names the file in read errors.
CacheFileError readCacheFile(int fd, const std::string& path, const CachedBatchSink& sink);

// Creates `dir` and its missing parents with `mode`; an existing directory is fine.
Error makeDirectories(const std::string& dir, mode_t mode);

// A replacement for the file at `path` that no reader ever sees half written: the text goes to
// a new temporary file beside it, is flushed to the disk, and only then renamed over `path`.
// Dropped without a successful commit, it removes the temporary file and `path` keeps its old
// content.
class AtomicFile {
 public:
  static Result<std::unique_ptr<AtomicFile>> create(const std::string& path, mode_t mode);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  Error write(std::string_view data);
  Error commit();

  // Removes temporary files for `path` that a writer left behind when the process ended in the
  // middle of a write. Only for a moment when no other writer for `path` is at work.
  static void removeLeftovers(const std::string& path);

 private:
  AtomicFile(std::string path, std::string tmp, int fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  std::string path_;
  std::string tmp_;
  int fd_;
  bool committed_ = false;
};

}  // namespace halvern
