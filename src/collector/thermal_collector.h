// Thermal zone temperatures from <sys>/class/thermal/thermal_zone<N> and the throttle states of
// <sys>/class/thermal/cooling_device<N>, as the node exporter names them. A host without either
// has no such series.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "collector/periodic_collector.h"
#include "procfs/proc_root.h"

namespace halvern {

extern const CollectorTexts kThermalTexts;

class ThermalZoneCollector final : public MetricSource {
 public:
  explicit ThermalZoneCollector(const CollectorEnv& env);

  std::optional<MetricBatch> collect() override { return collectThermalMetrics(); }

  // thermal_zone_temp{type, zone} in °C per zone whose type and temperature can be read, in
  // zone order; a zone that cannot (a sensor that is asleep) is left out silently. Then per
  // cooling device in directory order cooling_device_cur_state and cooling_device_max_state
  // {name (its number), type}; a device whose type or states cannot be read is left out.
  MetricBatch collectThermalMetrics();

 private:
  SeriesBuilder series_;
  const std::string classDir_;  // <sys>/class/thermal
  const procfs::ProcRoot sys_;
  std::string text_;  // reused read buffer
};

std::unique_ptr<PeriodicCollector> NewThermalZoneCollector(const CollectorEnv& env);

}  // namespace halvern
