// Hardware sensors from <sys>/class/hwmon: temperatures, fans, voltages, currents, power, energy,
// humidity, fan drives (pwm) and intrusion alarms, each chip's name and each sensor's label, as
// the node exporter names and scales them. A host without the
// directory has no such series.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "collector/periodic_collector.h"
#include "procfs/proc_root.h"

namespace halvern {

extern const CollectorTexts kHwmonTexts;

class HwmonCollector final : public MetricSource {
 public:
  explicit HwmonCollector(const CollectorEnv& env);

  std::optional<MetricBatch> collect() override { return collectHwmonMetrics(); }

  // Per chip (in directory order): hwmon_chip_names when it has a name, then per sensor (in name
  // order) hwmon_sensor_label when it has a label and one series per readable numeric
  // attribute of a sensor type the node exporter reads, named and scaled by procfs::hwmonSeries.
  // Unreadable or non-numeric attributes are left out silently; no directory gives an empty
  // batch.
  MetricBatch collectHwmonMetrics();

  // The chip label of <sys>/class/hwmon/<entry>: "<bus>_<device>" from where its device link
  // points, else its cleaned name file, else the cleaned entry name.
  std::string chipName(const std::string& entry);

 private:
  SeriesBuilder series_;
  const std::string classDir_;  // <sys>/class/hwmon
  const procfs::ProcRoot sys_;
  std::string text_;  // reused read buffer
};

std::unique_ptr<PeriodicCollector> NewHwmonCollector(const CollectorEnv& env);

}  // namespace halvern
