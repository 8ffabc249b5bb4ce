// Parsers for the one-value attribute files of /sys, and the listing of a /sys directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvern::procfs {

// An attribute's text without the blanks and line end around it.
std::string_view sysfsText(std::string_view text);

// An integer attribute: decimal with an optional sign, or hexadecimal after "0x" (the interface
// flags). Blanks and a line end around it are allowed; anything else fails the value.
Result<std::int64_t> parseSysfsInteger(std::string_view text);

// A hardware-monitor attribute file name, "<type><number>_<property>" ("temp1_input", "in0_max",
// "fan2_label"): the sensor is type and number ("temp1"). The number and the property may be
// absent ("name", "update_interval"). Fails on a name that is empty or begins with a digit.
struct SensorFileName {
  std::string_view type;      // "temp"
  std::string_view sensor;    // "temp1"
  std::string_view property;  // "input"; empty when the name has none
};
Result<SensorFileName> parseSensorFileName(std::string_view name);

// A chip or device name made fit for a label value the way the node exporter makes it: lower
// case, every character other than a-z, 0-9, ':' and '_' replaced by '_', and '_' trimmed from
// both ends. May be empty.
std::string cleanSensorName(std::string_view name);

// The entries of the directory `path`, without "." and "..", in name order. Fails when the
// directory cannot be opened or read ("open /sys/class/x: no such file or directory").
Result<std::vector<std::string>> listDirectory(const std::string& path);

}  // namespace halvern::procfs
