/*
 * Maps an hwmon sensor type and attribute name to a series stem, a divisor and a value kind.
 * isHwmonSensorType checks the type against a fixed list. hwmonSeries first handles the three
 * chip-wide types, which have only a bare value. For all other types it builds
 * "hwmon_<type>[_<property>]" with the property sanitized, then picks a unit suffix and divisor,
 * testing the property before the type.
 */
#include "procfs/hwmon.h"

#include <array>

namespace halvern::procfs {
namespace {

// Searched linearly by isHwmonSensorType; a type listed here with no branch in hwmonSeries falls
// to the final unit-less scaled(name, 1).
constexpr std::array<std::string_view, 13> kSensorTypes{
    "vrm",  "beep_enable", "update_interval", "in",     "cpu",      "fan",      "pwm",
    "temp", "curr",        "power",           "energy", "humidity", "intrusion"};

bool isMetricChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_';
}

// Every series except beep_enable's flag is built through this helper.
HwmonSeries scaled(std::string stem, double divisor, bool counter = false) {
  return HwmonSeries{std::move(stem), divisor, HwmonValue::kScaled, counter};
}

}  // namespace

bool isHwmonSensorType(std::string_view type) {
  for (std::string_view t : kSensorTypes) {
    if (t == type) return true;
  }
  return false;
}

std::optional<HwmonSeries> hwmonSeries(std::string_view type, std::string_view property,
                                       bool hasBareValue) {
  // Label attributes hold text rather than a number, so they never become a series.
  if (!isHwmonSensorType(type) || property == "label") return std::nullopt;
  // The types that are one value of the chip, not a sensor with attributes.
  if (type == "beep_enable" || type == "vrm" || type == "update_interval") {
    if (!property.empty()) return std::nullopt;
    if (type == "beep_enable") {
      return HwmonSeries{"hwmon_beep_enabled", 1, HwmonValue::kFlag, false};
    }
    if (type == "vrm") return scaled("hwmon_voltage_regulator_version", 1);
    return scaled("hwmon_update_interval_seconds", 1000);  // in ms
  }

  std::string name = "hwmon_";
  name += type;
  // Example: "temp" with "input" and no bare value gives "hwmon_temp", then "hwmon_temp_celsius"
  // with divisor 1000; with a bare value it gives "hwmon_temp_input_celsius".
  if (property == "input") {
    // The input is the sensor's value; it is named only beside a bare value file.
    if (hasBareValue) name += "_input";
  } else if (!property.empty()) {
    name += '_';
    // Example: property "crit-hyst" becomes "_crit_hyst".
    for (char c : property) name += isMetricChar(c) ? c : '_';
  }

  // Tested before the type branches so that a temperature alarm or fault stays a plain 0/1 series
  // without "_celsius".
  if (property == "fault" || property == "alarm") return scaled(std::move(name), 1);
  if (property == "beep") return scaled(name + "_enabled", 1);
  if (type == "in" || type == "cpu") return scaled(name + "_volts", 1000);
  // A temperature's "type" attribute is a code, not degrees, so it falls through to the unit-less
  // series.
  if (type == "temp" && property != "type") return scaled(name + "_celsius", 1000);
  if (type == "curr") return scaled(name + "_amps", 1000);
  // Example: 2500000 µJ divided by 1e6 is 2.5 J, marked as a counter.
  if (type == "energy") return scaled(name + "_joule_total", 1e6, true);
  if (type == "power") {
    if (property == "accuracy") return scaled(std::move(name), 1e6);
    if (property == "average_interval" || property == "average_interval_min" ||
        property == "average_interval_max") {
      return scaled(name + "_seconds", 1000);
    }
    return scaled(name + "_watt", 1e6);
  }
  if (type == "humidity") return scaled(std::move(name), 1e6);
  // Other fan attributes, such as its divisor, fall through to the unit-less series.
  if (type == "fan" &&
      (property == "input" || property == "min" || property == "max" || property == "target")) {
    return scaled(name + "_rpm", 1);
  }
  return scaled(std::move(name), 1);
}

}  // namespace halvern::procfs
