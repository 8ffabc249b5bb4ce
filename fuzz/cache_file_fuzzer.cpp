// The cache's mirror file. Read from a file in chunks, it gives what the text in memory gives.
// Whatever loads is written back (whole and in chunks, to the same text) and loads again to the
// same batches, NaN and the infinities included; the written text is a fixed point of loading
// and writing.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <string>

#include "cache/cache_file.h"
#include "fuzz_check.h"

namespace {

using halvern::CachedMetric;

bool sameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// `got` holds what `want` holds. Values compare with == (NaN with NaN), as the file has one zero
// only.
bool sameBatches(const std::deque<CachedMetric>& want, const std::vector<CachedMetric>& got) {
  if (want.size() != got.size()) return false;
  for (std::size_t b = 0; b < want.size(); ++b) {
    if (!(want[b].timestamp == got[b].timestamp) || want[b].size != got[b].size) return false;
    const halvern::MetricBatch& w = *want[b].metrics;
    const halvern::MetricBatch& g = *got[b].metrics;
    if (w.size() != g.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (w[i].labels != g[i].labels) return false;
      if (w[i].samples.size() != g[i].samples.size()) return false;
      for (std::size_t k = 0; k < w[i].samples.size(); ++k) {
        const halvern::Sample& s = w[i].samples[k];
        const halvern::Sample& t = g[i].samples[k];
        if (!sameValue(s.value, t.value) || s.timestamp != t.timestamp) return false;
      }
    }
  }
  return true;
}

// The batches of `text` as the cache reads its file: through a descriptor, in chunks.
halvern::CacheFileError readAsFile(std::string_view text, std::vector<CachedMetric>& out) {
  const int fd = ::memfd_create("metrics_cache.json", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  halvern::CacheFileError err = halvern::readCacheFile(
      fd, "metrics_cache.json", [&out](CachedMetric cm) { out.push_back(std::move(cm)); });
  ::close(fd);
  return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto loaded = halvern::parseCacheJson(text);
  std::vector<CachedMetric> fromFile;
  const halvern::CacheFileError fileErr = readAsFile(text, fromFile);
  FUZZ_CHECK(!fileErr.readFailed);
  FUZZ_CHECK(loaded.ok() == !fileErr.error);
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().text().empty());
    return 0;
  }
  FUZZ_CHECK(sameBatches(std::deque<CachedMetric>(loaded->begin(), loaded->end()), fromFile));
  const std::deque<CachedMetric> batches(loaded->begin(), loaded->end());
  std::string written;
  halvern::EncodeStats stats;
  halvern::Error err = halvern::appendCacheJson(written, batches, stats);
  if (!halvern::representable(batches)) {
    FUZZ_CHECK(err);
    return 0;
  }
  FUZZ_CHECK(!err);

  std::string streamed;
  std::string buffer;
  halvern::EncodeStats streamStats;
  const std::size_t chunkBytes = 1 + size % 97;
  FUZZ_CHECK(!halvern::streamCacheJson(batches, streamStats, buffer, chunkBytes,
                                       [&](std::string_view piece) {
                                         streamed.append(piece);
                                         return halvern::Error();
                                       }));
  FUZZ_CHECK(streamed == written);

  auto reloaded = halvern::parseCacheJson(written);
  if (!reloaded) std::fprintf(stderr, "%s\n", reloaded.error().text().c_str());
  FUZZ_CHECK(reloaded.ok());
  FUZZ_CHECK(sameBatches(batches, *reloaded));

  std::string rewritten;
  halvern::EncodeStats again;
  const std::deque<CachedMetric> second(reloaded->begin(), reloaded->end());
  FUZZ_CHECK(!halvern::appendCacheJson(rewritten, second, again));
  FUZZ_CHECK(rewritten == written);
  return 0;
}
