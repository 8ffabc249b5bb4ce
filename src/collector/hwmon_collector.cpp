#include "collector/hwmon_collector.h"

#include <filesystem>
#include <map>
#include <string_view>

#include "collector/registry.h"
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

// Sensor types and how their attributes read: the series stem ("temp" + "_celsius"), and the
// divisor from the kernel's unit (millidegrees, millivolts, milliamperes) to the base unit.
struct SensorType {
  std::string_view type;
  std::string_view unit;
  double divisor;
};
constexpr SensorType kSensorTypes[] = {
    {"temp", "celsius", 1000},
    {"in", "volts", 1000},
    {"fan", "rpm", 1},
    {"curr", "amps", 1000},
};

const SensorType* sensorType(std::string_view type) {
  for (const SensorType& t : kSensorTypes) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

// sensor -> property -> text, for the sensor files of one directory.
using SensorData = std::map<std::string, std::map<std::string, std::string>>;

void readSensors(const procfs::ProcRoot& sys, const std::string& dir, std::string& text,
                 SensorData& data) {
  auto names = procfs::listDirectory(sys.root() + "/" + dir);
  if (!names) return;
  for (const std::string& name : *names) {
    auto file = procfs::parseSensorFileName(name);
    if (!file || file->property.empty()) continue;
    const bool labelled = file->property == "label";
    if (!labelled && sensorType(file->type) == nullptr) continue;
    std::string path = dir;
    path += '/';
    path += name;
    if (sys.read(path, text)) continue;
    data[std::string(file->sensor)][std::string(file->property)] =
        std::string(procfs::sysfsText(text));
  }
}

}  // namespace

HwmonCollector::HwmonCollector(const CollectorEnv& env)
    : series_(env.seriesBuilder()), classDir_(env.sysRoot + "/class/hwmon"), sys_(env.sysRoot) {}

std::string HwmonCollector::chipName(const std::string& entry) {
  namespace fs = std::filesystem;
  std::error_code ec;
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
  std::string stem;
  for (const std::string& entry : *entries) {
    const std::string chip = chipName(entry);
    if (chip.empty()) continue;
    const std::string dir = "class/hwmon/" + entry;
    if (!sys_.read(dir + "/name", text_)) {
      const std::string name = procfs::cleanSensorName(procfs::sysfsText(text_));
      series_.add(batch, MetricName::both("hwmon_chip_names"),
                  {{"chip", chip}, {"chip_name", name}}, 1);
    }
    // Older drivers keep their sensor files in the device directory.
    SensorData data;
    readSensors(sys_, dir + "/device", text_, data);
    readSensors(sys_, dir, text_, data);
    for (const auto& [sensor, properties] : data) {
      const std::array<LabelRef, 2> labels{{{"chip", chip}, {"sensor", sensor}}};
      if (auto label = properties.find("label"); label != properties.end()) {
        series_.add(batch, MetricName::both("hwmon_sensor_label"),
                    {{"chip", chip}, {"sensor", sensor}, {"label", label->second}}, 1);
      }
      auto file = procfs::parseSensorFileName(sensor);
      const SensorType* type = file ? sensorType(file->type) : nullptr;
      if (type == nullptr) continue;
      for (const auto& [property, text] : properties) {
        if (property == "label" || property == "type") continue;
        auto value = procfs::parseSysfsInteger(text);
        if (!value) continue;
        stem.assign("hwmon_").append(type->type);
        if (property != "input") stem.append("_").append(property);
        stem.append("_").append(type->unit);
        series_.add(batch, MetricName::both(stem), labels,
                    static_cast<double>(*value) / type->divisor);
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
  if (!chips || chips->empty()) {
    env.logger->info("No hardware monitors found, hwmon collector not started");
    return nullptr;
  }
  return NewHwmonCollector(env);
}

}  // namespace halvern
