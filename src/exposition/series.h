// The Prometheus text exposition format: what node_exporter's textfile collector reads and what
// a /metrics page serves. These are the types its parser yields and its writer takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/metric_types.h"

namespace halvern::exposition {

// One sample line: `name{label="value",...} value [timestamp_ms]`.
struct Series {
  std::string name;
  std::vector<Label> labels;  // in the order written; never "__name__"
  double value = 0;
  std::optional<std::int64_t> timestampMs;  // milliseconds since the Unix epoch

  bool operator==(const Series&) const = default;
};

enum class MetricType { kUntyped, kCounter, kGauge, kHistogram, kSummary };

// What the "# HELP" and "# TYPE" lines say about one metric name.
struct Family {
  std::string name;
  MetricType type = MetricType::kUntyped;  // kUntyped also when no TYPE line was given
  std::optional<std::string> help;         // unescaped

  bool operator==(const Family&) const = default;
};

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool isValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*
bool isValidLabelName(std::string_view name);

}  // namespace halvern::exposition
