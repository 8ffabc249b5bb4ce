// Parser for udev's record of a device, <udev root>/data/<kind><major>:<minor>: the device
// properties it holds ("E:ID_MODEL=Samsung_SSD"), which name a disk the way the kernel does not.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"

namespace halvern::procfs {

// Property name -> value; a name given twice keeps its last value.
using UdevProperties = std::map<std::string, std::string, std::less<>>;

// The "E:<name>=<value>" lines of a record, the value taken as it is up to the line end (blanks
// and further '=' included). Every other kind of line (symlinks, tags, times) is skipped, as is a
// property line without '='. Fails on a line longer than kMaxLineBytes.
Result<UdevProperties> parseUdevProperties(std::string_view text);

// The record's file name below <udev root>/data for the block device major:minor ("b8:0").
std::string udevBlockDeviceFile(std::uint32_t major, std::uint32_t minor);

}  // namespace halvern::procfs
