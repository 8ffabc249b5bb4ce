/*
 * Builds what the scrape endpoints send. renderMetrics takes each series' last sample and
 * separates __name__ from the other labels for the exposition writer. acceptsGzip walks the
 * comma-separated Accept-Encoding list, and zeroWeight reads the q parameter of one item.
 * gzipCompress deflates in a single call into a buffer sized by deflateBound. readinessProblem
 * applies the collection and confirmed-send rules.
 */
#include "web/scrape.h"

#include <zlib.h>

#include <vector>

#include "common/text.h"
#include "exposition/writer.h"

namespace halvern::web {

Result<std::string> renderMetrics(const MetricBatch& batch) {
  std::vector<exposition::Series> series;
  series.reserve(batch.size());
  for (const TimeSeries& ts : batch) {
    // A series with no samples is skipped rather than treated as an error.
    if (ts.samples.empty()) continue;
    exposition::Series s;
    bool named = false;
    s.labels.reserve(ts.labels.size());
    for (const Label& label : ts.labels) {
      if (label.name == "__name__") {
        s.name = label.value;
        named = true;
      } else {
        s.labels.push_back(label);
      }
    }
    if (!named) return Error::make("series without a __name__ label");
    // Only the last sample is served; earlier samples of the series are dropped.
    s.value = ts.samples.back().value;
    series.push_back(std::move(s));
  }
  std::string out;
  if (Error err = exposition::writeExposition(out, series)) return err;
  return out;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a "q=..." parameter list gives a weight of zero.
bool zeroWeight(std::string_view params) {
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    // Parameters other than q are skipped, and the first q parameter decides.
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view q = trim(p.substr(2));
    bool nonZero = false;
    // The weight counts as zero when no digit 1 to 9 appears: "0", "0.000" and an empty value are
    // zero, while "0.5" is not.
    for (char c : q) nonZero = nonZero || (c >= '1' && c <= '9');
    return !nonZero;
  }
  return false;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  while (!acceptEncoding.empty()) {
    const std::size_t comma = acceptEncoding.find(',');
    std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view{} : acceptEncoding.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    const std::string_view params =
        semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
    // The first item naming gzip or "*" decides: "gzip;q=0, *" gives false.
    if (equalsIgnoreCase(coding, "gzip") || coding == "*") return !zeroWeight(params);
  }
  return false;
}

Result<std::string> gzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Error::make("gzip: cannot initialise the compressor");
  }
  // deflateBound is the worst-case output size, so a single Z_FINISH call has room to end the
  // stream; any other result is caught below.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd frees the stream state.
  const std::size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::make("gzip: compression did not finish");
  out.resize(written);
  return out;
}

std::string readinessProblem(const ReadinessFacts& facts) {
  if (!facts.collectedOnce) return "no collection completed yet";
  // Without a gateway, one completed collection is enough for readiness.
  if (!facts.pushConfigured) return {};
  const auto window =
      3 * std::chrono::duration_cast<std::chrono::milliseconds>(facts.interval).count();
  if (facts.lastConfirmedMs == 0) return "cache mode: no send confirmed yet";
  if (facts.nowMs - facts.lastConfirmedMs > window) {
    return "cache mode: no send confirmed in the last 3 intervals";
  }
  return {};
}

}  // namespace halvern::web
