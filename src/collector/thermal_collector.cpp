/*
 * Reads each numbered thermal zone under <sys>/class/thermal for its type and temperature, then
 * each numbered cooling device for its type and its current and maximum throttle states, and turns
 * them into series through the shared SeriesBuilder. The directory is listed once per collection
 * and walked twice, so every zone series comes before any cooling series. One reused buffer,
 * text_, holds each file in turn. The builder starts no collector when it is disabled or when the
 * listing shows neither a zone nor a cooling device.
 */
#include "collector/thermal_collector.h"

#include <algorithm>
#include <array>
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

// Entries are matched by one of these prefixes followed by digits only; neither prefix is a start
// of the other, so an entry counts for at most one loop.
constexpr std::string_view kZonePrefix = "thermal_zone";
constexpr std::string_view kCoolingPrefix = "cooling_device";

// The number after `prefix` in a directory entry ("thermal_zone3" -> "3"), or empty.
std::string_view entryNumber(std::string_view entry, std::string_view prefix) {
  if (!entry.starts_with(prefix)) return {};
  const std::string_view number = entry.substr(prefix.size());
  // A bare prefix or trailing non-digits give empty: "thermal_zone" and "thermal_zone3a" are
  // passed over, while "cooling_device12" gives "12".
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
    return {};
  }
  return number;
}

}  // namespace

ThermalZoneCollector::ThermalZoneCollector(const CollectorEnv& env)
    : series_(env.seriesBuilder()), classDir_(env.sysRoot + "/class/thermal"), sys_(env.sysRoot) {}

MetricBatch ThermalZoneCollector::collectThermalMetrics() {
  MetricBatch batch;
  auto entries = procfs::listDirectory(classDir_);
  if (!entries) return batch;
  for (const std::string& entry : *entries) {
    const std::string_view zone = entryNumber(entry, kZonePrefix);
    if (zone.empty()) continue;
    const std::string dir = "class/thermal/" + entry;
    // A zone is skipped when a read reports an error; the type is copied out of text_ because the
    // next read overwrites that buffer.
    if (sys_.read(dir + "/type", text_)) continue;
    const std::string type(procfs::sysfsText(text_));
    if (sys_.read(dir + "/temp", text_)) continue;
    auto milli = procfs::parseSysfsInteger(text_);
    if (!milli) continue;
    // Millidegrees to degrees: a reading of 45500 is sent as 45.5.
    series_.add(batch, MetricName::both("thermal_zone_temp"), {{"type", type}, {"zone", zone}},
                static_cast<double>(*milli) / 1000);
  }
  for (const std::string& entry : *entries) {
    const std::string_view name = entryNumber(entry, kCoolingPrefix);
    if (name.empty()) continue;
    const std::string dir = "class/thermal/" + entry;
    if (sys_.read(dir + "/type", text_)) continue;
    const std::string type(procfs::sysfsText(text_));
    // A device whose states cannot be read is left out whole, so that a maximum never stands
    // without its current state.
    if (sys_.read(dir + "/cur_state", text_)) continue;
    auto current = procfs::parseSysfsInteger(text_);  // -1 from some drivers (powerclamp)
    if (!current || sys_.read(dir + "/max_state", text_)) continue;
    auto maximum = procfs::parseSysfsInteger(text_);
    if (!maximum) continue;
    // The label values are views into the entry and the copied type, both alive while the two
    // series are added.
    const std::array<LabelRef, 2> labels{{{"name", name}, {"type", type}}};
    series_.add(batch, MetricName::both("cooling_device_cur_state"), labels,
                static_cast<double>(*current));
    series_.add(batch, MetricName::both("cooling_device_max_state"), labels,
                static_cast<double>(*maximum));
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
  // A host without zones or cooling devices gets no collector, and no empty batches.
  auto entries = procfs::listDirectory(env.sysRoot + "/class/thermal");
  // A failed listing counts as no zones, so no collector is started.
  const bool zones =
      entries && std::any_of(entries->begin(), entries->end(), [](const auto& e) {
        return !entryNumber(e, kZonePrefix).empty() || !entryNumber(e, kCoolingPrefix).empty();
      });
  if (!zones) {
    env.logger->info("No thermal zones found, thermal zone collector not started");
    return nullptr;
  }
  return NewThermalZoneCollector(env);
}

}  // namespace halvern
