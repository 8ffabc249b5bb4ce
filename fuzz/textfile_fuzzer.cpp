// The Prometheus text format: a failure names its line (or the size bound); a parse stays within
// its bounds and yields only names the format allows; and what the writer makes of the series
// parses back to the very same series.
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "exposition/parser.h"
#include "exposition/writer.h"
#include "fuzz_check.h"

namespace {

using halvern::exposition::Series;

bool sameSeries(const Series& a, const Series& b) {
  const bool sameValue =
      std::isnan(a.value) ? std::isnan(b.value) : halvern::fuzz::sameBits(a.value, b.value);
  return a.name == b.name && a.labels == b.labels && sameValue && a.timestampMs == b.timestampMs;
}

// The order the writer uses: names in order of first appearance, series of a name together.
std::vector<const Series*> groupedByName(const std::vector<Series>& series) {
  std::unordered_map<std::string, std::vector<const Series*>> groups;
  std::vector<std::string> order;
  for (const Series& s : series) {
    auto [it, fresh] = groups.try_emplace(s.name);
    if (fresh) order.push_back(s.name);
    it->second.push_back(&s);
  }
  std::vector<const Series*> out;
  for (const std::string& name : order) {
    for (const Series* s : groups[name]) out.push_back(s);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ex = halvern::exposition;
  const std::string_view text = halvern::fuzz::asText(data, size);
  const ex::Limits limits{.maxBytes = 1 << 16, .maxSeries = 64};
  auto parsed = ex::parseExposition(text, limits);
  if (!parsed) {
    const std::string why = parsed.error().text();
    FUZZ_CHECK(why.starts_with("line ") || why == "text larger than 65536 bytes");
    return 0;
  }
  FUZZ_CHECK(size <= limits.maxBytes && parsed->series.size() <= limits.maxSeries);
  for (const Series& s : parsed->series) {
    FUZZ_CHECK(ex::isValidMetricName(s.name));
    for (const auto& label : s.labels) {
      FUZZ_CHECK(ex::isValidLabelName(label.name) && label.name != "__name__");
    }
  }
  for (const ex::Family& f : parsed->families) FUZZ_CHECK(ex::isValidMetricName(f.name));

  std::string written;
  halvern::Error err = ex::writeExposition(written, parsed->series);
  FUZZ_CHECK(!err);
  auto reread = ex::parseExposition(
      written, ex::Limits{.maxBytes = written.size(), .maxSeries = parsed->series.size()});
  FUZZ_CHECK(reread.ok());
  const std::vector<const Series*> want = groupedByName(parsed->series);
  FUZZ_CHECK(reread->series.size() == want.size());
  for (std::size_t i = 0; i < want.size(); ++i) FUZZ_CHECK(sameSeries(reread->series[i], *want[i]));
  return 0;
}
