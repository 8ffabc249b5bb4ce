// Builds one series the way every collector does: __name__, the metric's own labels, instance,
// job, and one sample stamped with the wall clock in milliseconds.
//
// The naming of the host series is the builder's, chosen once per configuration: a collector
// describes each value once (a MetricName with both names and the unit it reads the value in,
// labels that may belong to one naming only) and the builder gives it the agent's own name
// (metrics_prefix + name, the unit as read) or the node exporter's (node_ + name, base units).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/metric_types.h"

namespace halvern {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

enum class MetricsNaming : std::uint8_t {
  kHalvern,  // metrics_prefix + the agent's own names, values in the units the agent reads
  kNode,     // the node exporter's names, labels and base units; metrics_prefix does not apply
};

// The configuration's `metrics_naming` value; validation admits only "halvern" and "node".
MetricsNaming metricsNamingOf(std::string_view configured);

// The naming a label belongs to: most labels are the same in both, some exist in one only (the
// node exporter's uname labels, for instance), and a label may stand at another place in each.
enum class LabelIn : std::uint8_t { kBoth, kHalvern, kNode };

struct LabelRef {
  std::string_view name;
  std::string_view value;
  LabelIn in = LabelIn::kBoth;
};

// The unit a collector reads a value in, which the node naming turns into a base unit.
enum class Unit : std::uint8_t {
  kBase,       // already in base units (seconds, bytes) or a plain count: the same in both
  kKilobytes,  // halvern keeps the kernel's kB, node reports bytes (value x 1024)
};

// One series described for both namings. An empty name means the naming has no such series.
struct MetricName {
  std::string_view halvern;  // after metrics_prefix
  std::string_view node;     // after "node_"
  Unit unit = Unit::kBase;

  // A series that has the same stem in both namings (every series added with the node naming).
  static constexpr MetricName both(std::string_view stem, Unit unit = Unit::kBase) {
    return MetricName{stem, stem, unit};
  }
};

class SeriesBuilder {
 public:
  SeriesBuilder(std::string prefix, std::string hostname, WallClock clock = {},
                MetricsNaming naming = MetricsNaming::kHalvern);

  // Appends the series of `metric` in this builder's naming, with the labels of that naming in
  // their given order and the value converted to its unit; appends nothing (and returns false)
  // when the naming has no such series.
  bool add(MetricBatch& batch, const MetricName& metric, std::span<const LabelRef> labels,
           double value) const;
  bool add(MetricBatch& batch, const MetricName& metric, std::initializer_list<LabelRef> labels,
           double value) const {
    return add(batch, metric, std::span<const LabelRef>(labels.begin(), labels.size()), value);
  }

  // A series under the prefix in every naming (the agent's own status series): prefix + metric,
  // every given label, the value as given.
  TimeSeries createMetric(std::string_view metric, std::span<const LabelRef> labels,
                          double value) const;
  TimeSeries createMetric(std::string_view metric, std::initializer_list<LabelRef> labels,
                          double value) const {
    return createMetric(metric, std::span<const LabelRef>(labels.begin(), labels.size()), value);
  }

  // A series whose name is taken exactly as given, in every naming (series that other programs
  // wrote); stamped with `timestampMs` when given, else with the clock.
  TimeSeries createExact(std::string_view name, std::span<const LabelRef> labels, double value,
                         std::optional<std::int64_t> timestampMs = std::nullopt) const;

  // Label names a static label of the configuration holds: a collector's own label of such a
  // name is sent as "exported_<name>" (as Prometheus keeps a scraped label that a target label
  // overrides), so that no series carries a name twice. Every collector's builder has them
  // (CollectorEnv::seriesBuilder); only the labels of the information and sensor series
  // (address, model, zone, ...) can meet one, as validation refuses the others as static names.
  void renameTakenLabels(const std::map<std::string, std::string>& staticLabels);

  const std::string& prefix() const { return prefix_; }
  const std::string& hostname() const { return hostname_; }
  MetricsNaming naming() const { return naming_; }

  static std::int64_t toUnixMillis(std::chrono::system_clock::time_point t);

 private:
  TimeSeries build(std::string_view head, std::string_view name, std::span<const LabelRef> labels,
                   bool filter, double value, std::optional<std::int64_t> timestampMs) const;

  std::string prefix_;
  std::string hostname_;
  WallClock clock_;
  MetricsNaming naming_;
  std::vector<std::string> taken_;
};

}  // namespace halvern
