/*
 * Turns one value and its labels into a single-sample series under the configured naming. add
 * picks the node or the halvern name of a MetricName, scales kilobytes to bytes for node, and
 * filters labels. createMetric and createExact skip that filtering. All three end in build, which
 * assembles __name__, the labels, instance and job, and stamps the sample. renameTakenLabels sets
 * the static label names that build renames, so it must run before series are built for those
 * names to be caught.
 */
#include "collector/series_builder.h"

#include <algorithm>

#include "common/text.h"

namespace halvern {

namespace {

constexpr std::string_view kNodePrefix = "node_";

}  // namespace

MetricsNaming metricsNamingOf(std::string_view configured) {
  // Any other value, including an empty one, selects the halvern naming.
  return configured == "node" ? MetricsNaming::kNode : MetricsNaming::kHalvern;
}

SeriesBuilder::SeriesBuilder(std::string prefix, std::string hostname, WallClock clock,
                             MetricsNaming naming)
    : prefix_(std::move(prefix)),
      hostname_(std::move(hostname)),
      clock_(std::move(clock)),
      naming_(naming) {
  // An empty host name becomes "unknown", so every series carries a non-empty instance label.
  if (hostname_.empty()) hostname_ = "unknown";
}

std::int64_t SeriesBuilder::toUnixMillis(std::chrono::system_clock::time_point t) {
  // Whole seconds * 1000 + nanoseconds / 1e6, truncated like the kernel's own clock reading.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  // Integer division truncates toward zero, so before the epoch the remainder is negative, and
  // borrowing one second keeps rem in [0, 1e9). For -1500000000 ns: secs -1, rem -500000000, then
  // secs -2, rem 500000000, which gives -2000 + 500 = -1500 ms.
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  return secs * 1000 + rem / 1000000;
}

TimeSeries SeriesBuilder::build(std::string_view head, std::string_view name,
                                std::span<const LabelRef> labels, bool filter, double value,
                                std::optional<std::int64_t> timestampMs) const {
  // `other` is the naming whose own labels are dropped when filtering: under kNode, labels marked
  // kHalvern vanish, and under kHalvern, those marked kNode vanish.
  const LabelIn other = naming_ == MetricsNaming::kNode ? LabelIn::kHalvern : LabelIn::kNode;
  TimeSeries ts;
  ts.labels.reserve(labels.size() + 3 + 2);  // +2: the identity labels appended by forwarding
  std::string full;
  full.reserve(head.size() + name.size());
  full.append(head).append(name);
  ts.labels.push_back(Label{"__name__", std::move(full)});
  for (const auto& l : labels) {
    // Filtering happens only through add. createMetric and createExact keep every label and never
    // rename one.
    if (filter && l.in == other) continue;
    std::string labelName(l.name);
    if (filter && !taken_.empty() &&
        std::find(taken_.begin(), taken_.end(), labelName) != taken_.end()) {
      // A label whose name a static label holds is sent under another name; for instance, model
      // becomes exported_model.
      labelName.insert(0, "exported_");
    }
    // A strict receiver refuses a whole request for one label value that is not UTF-8 (an odd
    // mount point): such bytes become U+FFFD, as the cache file writes them.
    ts.labels.push_back(Label{std::move(labelName),
                              isValidUtf8(l.value) ? std::string(l.value) : toValidUtf8(l.value)});
  }
  // instance and job always follow the collector's labels.
  ts.labels.push_back(Label{"instance", hostname_});
  ts.labels.push_back(Label{"job", kJobName});
  std::int64_t stamp = 0;
  if (timestampMs) {
    stamp = *timestampMs;
  } else {
    // An injected clock takes precedence over the system clock, so the stamp can be fixed from
    // outside.
    stamp = toUnixMillis(clock_ ? clock_() : std::chrono::system_clock::now());
  }
  ts.samples.push_back(Sample{value, stamp});
  return ts;
}

void SeriesBuilder::renameTakenLabels(const std::map<std::string, std::string>& staticLabels) {
  taken_.clear();
  // Only the names are kept. Each call replaces the list rather than merging into it.
  for (const auto& [name, value] : staticLabels) taken_.push_back(name);
}

bool SeriesBuilder::add(MetricBatch& batch, const MetricName& metric,
                        std::span<const LabelRef> labels, double value) const {
  if (naming_ == MetricsNaming::kNode) {
    // An empty name in the active naming returns false and leaves the batch untouched.
    if (metric.node.empty()) return false;
    // Only the node naming converts units: a kKilobytes value of 4 becomes 4096 bytes, while the
    // halvern naming keeps 4.
    if (metric.unit == Unit::kKilobytes) value *= 1024.0;
    batch.push_back(build(kNodePrefix, metric.node, labels, true, value, std::nullopt));
    return true;
  }
  if (metric.halvern.empty()) return false;
  batch.push_back(build(prefix_, metric.halvern, labels, true, value, std::nullopt));
  return true;
}

TimeSeries SeriesBuilder::createMetric(std::string_view metric, std::span<const LabelRef> labels,
                                       double value) const {
  return build(prefix_, metric, labels, false, value, std::nullopt);
}

TimeSeries SeriesBuilder::createExact(std::string_view name, std::span<const LabelRef> labels,
                                      double value, std::optional<std::int64_t> timestampMs) const {
  return build({}, name, labels, false, value, timestampMs);
}

}  // namespace halvern
