// The remote-write messages as the agent holds them: a batch is an ordered list of series, each
// with ordered labels and (for everything the agent builds) exactly one sample.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvern {

struct Label {
  std::string name;
  std::string value;
  bool operator==(const Label&) const = default;
};

struct Sample {
  double value = 0;
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch
  bool operator==(const Sample&) const = default;
};

struct TimeSeries {
  std::vector<Label> labels;
  std::vector<Sample> samples;
  bool operator==(const TimeSeries&) const = default;
};

using MetricBatch = std::vector<TimeSeries>;

inline constexpr const char* kJobName = "halvern-metric-agent";

}  // namespace halvern
