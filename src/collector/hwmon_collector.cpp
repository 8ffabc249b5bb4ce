/*
 * Walks <sys>/class/hwmon afresh at every collection. Each entry gets a chip label from chipName,
 * its sensor files are gathered by readSensors, and each numeric property of a known type becomes
 * a gauge named and scaled by procfs::hwmonSeries. All reads share the member buffer text_, so
 * collections on one instance must not overlap. buildHwmonCollector decides once, at start-up,
 * whether the collector exists at all, from the configuration and from the directory's listing.
 */
#include "collector/hwmon_collector.h"

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include "collector/registry.h"
#include "procfs/hwmon.h"
#include "procfs/sysfs.h"

namespace halvern {

const CollectorTexts kHwmonTexts{
    .start = "Starting hwmon metrics collection",
    .stop = "Stopping hwmon metrics collection",
    .collected = {},
    .empty = {},
    .sent = "Sent hwmon metrics",
    .full = "Hwmon metrics channel full, dropping metrics",
};

namespace {

// sensor -> property ("" for the sensor's bare value) -> text, for the sensor files of one
// directory. A sensor without a number ("vrm") is named with 0 ("vrm0"), as the node exporter
// names it.
using SensorData = std::map<std::string, std::map<std::string, std::string>>;

struct SensorKey {
  std::string_view type;
  std::string sensor;
  std::string_view property;
};

// Nullopt when the name does not parse as a sensor file or its type is not one hwmon reads. It is
// also reapplied to stored sensor names to recover their type.
std::optional<SensorKey> sensorKey(std::string_view fileName) {
  auto file = procfs::parseSensorFileName(fileName);
  if (!file || !procfs::isHwmonSensorType(file->type)) return std::nullopt;
  SensorKey key{file->type, std::string(file->sensor), file->property};
  if (file->sensor == file->type) key.sensor += '0';
  return key;
}

// An unlistable directory adds nothing. A second call overwrites what an earlier call stored for
// the same sensor and property.
void readSensors(const procfs::ProcRoot& sys, const std::string& dir, std::string& text,
                 SensorData& data) {
  auto names = procfs::listDirectory(sys.root() + "/" + dir);
  if (!names) return;
  for (const std::string& name : *names) {
    auto key = sensorKey(name);
    if (!key) continue;
    std::string path = dir;
    path += '/';
    path += name;
    // A non-empty result from read means the file could not be read, so it is skipped and nothing
    // is stored for it.
    if (sys.read(path, text)) continue;
    data[key->sensor][std::string(key->property)] = std::string(procfs::sysfsText(text));
  }
}

}  // namespace

HwmonCollector::HwmonCollector(const CollectorEnv& env)
    : series_(env.seriesBuilder()), classDir_(env.sysRoot + "/class/hwmon"), sys_(env.sysRoot) {}

std::string HwmonCollector::chipName(const std::string& entry) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overload reports a missing or broken device link in ec instead of throwing, so
  // the name file is tried next.
  const fs::path device = fs::canonical(fs::path(classDir_) / entry / "device", ec);
  if (!ec) {
    std::string name = procfs::cleanSensorName(device.filename().string());
    const std::string bus = procfs::cleanSensorName(device.parent_path().filename().string());
    if (!bus.empty() && !name.empty()) return bus + "_" + name;
    if (!name.empty()) return name;
  }
  if (!sys_.read("class/hwmon/" + entry + "/name", text_)) {
    std::string name = procfs::cleanSensorName(procfs::sysfsText(text_));
    if (!name.empty()) return name;
  }
  return procfs::cleanSensorName(entry);
}

MetricBatch HwmonCollector::collectHwmonMetrics() {
  MetricBatch batch;
  auto entries = procfs::listDirectory(classDir_);
  if (!entries) return batch;
  for (const std::string& entry : *entries) {
    const std::string chip = chipName(entry);
    // The entry is skipped, with all its sensors, when every fallback cleans to an empty name.
    if (chip.empty()) continue;
    const std::string dir = "class/hwmon/" + entry;
    if (!sys_.read(dir + "/name", text_)) {
      const std::string name = procfs::cleanSensorName(procfs::sysfsText(text_));
      series_.add(batch, MetricName::both("hwmon_chip_names"),
                  {{"chip", chip}, {"chip_name", name}}, 1);
    }
    // Older drivers keep their sensor files in the device directory.
    SensorData data;
    // The device directory is read first, so where both directories hold the same file, the value
    // from the chip's own directory wins.
    readSensors(sys_, dir + "/device", text_, data);
    readSensors(sys_, dir, text_, data);
    for (const auto& [sensor, properties] : data) {
      const std::array<LabelRef, 2> labels{{{"chip", chip}, {"sensor", sensor}}};
      if (auto label = properties.find("label"); label != properties.end()) {
        series_.add(batch, MetricName::both("hwmon_sensor_label"),
                    {{"chip", chip}, {"sensor", sensor}, {"label", label->second}}, 1);
      }
      // Reparsing the sensor name yields the type that hwmonSeries needs. A sensor whose name does
      // not reparse keeps its label series but gets no numeric ones.
      auto key = sensorKey(sensor);
      if (!key) continue;
      const bool bare = properties.contains("");
      for (const auto& [property, text] : properties) {
        auto how = procfs::hwmonSeries(key->type, property, bare);
        if (!how) continue;
        auto number = procfs::parseSysfsInteger(text);
        if (!number) continue;
        // A flag is 1 only when the file holds exactly 1; any other integer reports 0. Other
        // values are divided by the divisor: a reading of 45000 with divisor 1000 gives 45.0.
        const double value = how->value == procfs::HwmonValue::kFlag
                                 ? (*number == 1 ? 1.0 : 0.0)
                                 : static_cast<double>(*number) / how->divisor;
        series_.add(batch, MetricName::both(how->stem), labels, value);
      }
    }
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewHwmonCollector(const CollectorEnv& env) {
  return std::make_unique<PeriodicCollector>(std::make_unique<HwmonCollector>(env), kHwmonTexts,
                                             env);
}

std::unique_ptr<PeriodicCollector> buildHwmonCollector(const CollectorEnv& env,
                                                       const HwmonConfig& config) {
  if (!config.Enabled) {
    env.logger->warn("Hwmon collector is disabled in configuration");
    return nullptr;
  }
  // A host without chips (most virtual machines) gets no collector, and no empty batches.
  auto chips = procfs::listDirectory(env.sysRoot + "/class/hwmon");
  // The directory is checked only here. If it vanishes later, each collection yields an empty
  // batch.
  if (!chips || chips->empty()) {
    env.logger->info("No hardware monitors found, hwmon collector not started");
    return nullptr;
  }
  return NewHwmonCollector(env);
}

}  // namespace halvern
