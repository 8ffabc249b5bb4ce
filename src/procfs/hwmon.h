// How the attribute files of a hardware monitor (<sys>/class/hwmon/hwmon<N>) become series, as
// the node exporter names and scales them: the sensor types read, and per type and attribute
// the series stem, the factor from the kernel's unit to the base unit, and the kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvern::procfs {

// Whether files of this sensor type ("temp", "fan", "power", "beep_enable", ...) are read; any
// other type's files (labels included) are skipped.
bool isHwmonSensorType(std::string_view type);

// How one attribute's number turns into the series' value.
enum class HwmonValue {
  kScaled,  // the number divided by `divisor` (a division, so that 50000 µ is exactly 0.05)
  kFlag,    // 1 when the number is 1, else 0
};

struct HwmonSeries {
  std::string stem;  // after "node_" or the prefix: "hwmon_temp_max_celsius"
  double divisor = 1;
  HwmonValue value = HwmonValue::kScaled;
  bool counter = false;
};

// The series of attribute `property` of a sensor of type `type`: "" is the sensor's bare value
// file ("pwm1", "vrm"), which the sensor may have beside an "input" file (`hasBareValue`; its
// input then gets the stem "_input"). Temperatures, voltages and currents in milli-units become
// °C, V and A; power in µW becomes W (its accuracy in millionths a ratio, its averaging interval
// in ms seconds); energy in µJ becomes a joule counter; humidity is divided by a million as the
// node exporter divides it; fan input, minimum, maximum and target stay in rpm; alarm, fault and
// beep attributes and the attributes of no unit (pwm, intrusion, a fan's divisor, a
// temperature's type) are sent as they read. Nothing for a label, for a type that is not read,
// or for a property of the types that have only a bare value (beep_enable, vrm, update_interval).
// Characters of the property outside [a-zA-Z0-9:_] become '_'.
std::optional<HwmonSeries> hwmonSeries(std::string_view type, std::string_view property,
                                       bool hasBareValue);

}  // namespace halvern::procfs
