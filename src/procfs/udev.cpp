/*
 * Turns udev record text into a property map and builds the record file name of a block device.
 */
#include "procfs/udev.h"

#include "procfs/lines.h"

namespace halvern::procfs {

Result<UdevProperties> parseUdevProperties(std::string_view text) {
  UdevProperties out;
  Error bad = forEachLine(text, [&](std::string_view line) -> Error {
    if (!line.starts_with("E:")) return {};
    line.remove_prefix(2);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {};
    out.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    return {};
  });
  // Only forEachLine can fail; the callback itself never returns an error.
  if (bad) return Error::wrap("malformed udev record", bad);
  return out;
}

std::string udevBlockDeviceFile(std::uint32_t major, std::uint32_t minor) {
  // Major 8, minor 0 gives "data/b8:0".
  return "data/b" + std::to_string(major) + ":" + std::to_string(minor);
}

}  // namespace halvern::procfs
