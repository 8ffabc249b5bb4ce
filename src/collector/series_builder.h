// Builds one series the way every collector does: __name__, the metric's own labels, instance,
// job, and one sample stamped with the wall clock in milliseconds.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "common/metric_types.h"

namespace halvern {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct LabelRef {
  std::string_view name;
  std::string_view value;
};

class SeriesBuilder {
 public:
  SeriesBuilder(std::string prefix, std::string hostname, WallClock clock = {});

  // `metric` is the name without the prefix; the builder puts the prefix in front.
  TimeSeries createMetric(std::string_view metric, std::span<const LabelRef> labels,
                          double value) const;
  TimeSeries createMetric(std::string_view metric, std::initializer_list<LabelRef> labels,
                          double value) const {
    return createMetric(metric, std::span<const LabelRef>(labels.begin(), labels.size()), value);
  }

  const std::string& prefix() const { return prefix_; }
  const std::string& hostname() const { return hostname_; }

  static std::int64_t toUnixMillis(std::chrono::system_clock::time_point t);

 private:
  std::string prefix_;
  std::string hostname_;
  WallClock clock_;
};

}  // namespace halvern
