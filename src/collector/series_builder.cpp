#include "collector/series_builder.h"

#include "common/text.h"

namespace halvern {

SeriesBuilder::SeriesBuilder(std::string prefix, std::string hostname, WallClock clock)
    : prefix_(std::move(prefix)), hostname_(std::move(hostname)), clock_(std::move(clock)) {
  if (hostname_.empty()) hostname_ = "unknown";
}

std::int64_t SeriesBuilder::toUnixMillis(std::chrono::system_clock::time_point t) {
  // Whole seconds * 1000 + nanoseconds / 1e6, truncated like the kernel's own clock reading.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  return secs * 1000 + rem / 1000000;
}

TimeSeries SeriesBuilder::createMetric(std::string_view metric, std::span<const LabelRef> labels,
                                       double value) const {
  TimeSeries ts;
  ts.labels.reserve(labels.size() + 3 + 2);  // +2: the identity labels appended by forwarding
  std::string name;
  name.reserve(prefix_.size() + metric.size());
  name.append(prefix_).append(metric);
  ts.labels.push_back(Label{"__name__", std::move(name)});
  for (const auto& l : labels) {
    // A strict receiver refuses a whole request for one label value that is not UTF-8 (an odd
    // mount point): such bytes become U+FFFD, as the cache file writes them.
    ts.labels.push_back(Label{std::string(l.name), isValidUtf8(l.value)
                                                       ? std::string(l.value)
                                                       : toValidUtf8(l.value)});
  }
  ts.labels.push_back(Label{"instance", hostname_});
  ts.labels.push_back(Label{"job", kJobName});
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  ts.samples.push_back(Sample{value, toUnixMillis(now)});
  return ts;
}

}  // namespace halvern
