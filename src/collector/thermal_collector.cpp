#include "collector/thermal_collector.h"

#include <algorithm>
#include <string_view>

#include "collector/registry.h"
#include "procfs/sysfs.h"

namespace halvern {

const CollectorTexts kThermalTexts{
    .start = "Starting thermal zone metrics collection",
    .stop = "Stopping thermal zone metrics collection",
    .collected = {},
    .empty = {},
    .sent = "Sent thermal zone metrics",
    .full = "Thermal zone metrics channel full, dropping metrics",
};

namespace {

constexpr std::string_view kZonePrefix = "thermal_zone";

}  // namespace

ThermalZoneCollector::ThermalZoneCollector(const CollectorEnv& env)
    : series_(env.seriesBuilder()), classDir_(env.sysRoot + "/class/thermal"), sys_(env.sysRoot) {}

MetricBatch ThermalZoneCollector::collectThermalMetrics() {
  MetricBatch batch;
  auto entries = procfs::listDirectory(classDir_);
  if (!entries) return batch;
  for (const std::string& entry : *entries) {
    if (!entry.starts_with(kZonePrefix)) continue;
    const std::string zone = entry.substr(kZonePrefix.size());
    if (zone.empty() || !procfs::parseSysfsInteger(zone).ok()) continue;
    const std::string dir = "class/thermal/" + entry;
    if (sys_.read(dir + "/type", text_)) continue;
    const std::string type(procfs::sysfsText(text_));
    if (sys_.read(dir + "/temp", text_)) continue;
    auto milli = procfs::parseSysfsInteger(text_);
    if (!milli) continue;
    series_.add(batch, MetricName::both("thermal_zone_temp"), {{"type", type}, {"zone", zone}},
                static_cast<double>(*milli) / 1000);
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewThermalZoneCollector(const CollectorEnv& env) {
  return std::make_unique<PeriodicCollector>(std::make_unique<ThermalZoneCollector>(env),
                                             kThermalTexts, env);
}

std::unique_ptr<PeriodicCollector> buildThermalZoneCollector(const CollectorEnv& env,
                                                             const ThermalZoneConfig& config) {
  if (!config.Enabled) {
    env.logger->warn("Thermal zone collector is disabled in configuration");
    return nullptr;
  }
  // A host without zones gets no collector, and no empty batches.
  auto entries = procfs::listDirectory(env.sysRoot + "/class/thermal");
  const bool zones = entries && std::any_of(entries->begin(), entries->end(), [](const auto& e) {
                       return e.starts_with(kZonePrefix);
                     });
  if (!zones) {
    env.logger->info("No thermal zones found, thermal zone collector not started");
    return nullptr;
  }
  return NewThermalZoneCollector(env);
}

}  // namespace halvern
