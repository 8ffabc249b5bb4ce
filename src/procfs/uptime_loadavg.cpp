#include "procfs/uptime_loadavg.h"

#include "procfs/proc_text.h"

namespace halvern::procfs {

Result<double> parseUptime(std::string_view text) {
  FieldCursor fields(text);
  std::string_view first;
  if (!fields.next(first)) return Error::make("unexpected content in /proc/uptime");
  double uptime = 0;
  if (Error err = parseNumber(first, uptime)) return Error::wrap("could not parse uptime", err);
  return uptime;
}

Result<std::array<double, 3>> parseLoad(std::string_view text) {
  FieldCursor fields(text);
  std::array<std::string_view, 3> parts;
  for (auto& part : parts) {
    if (!fields.next(part)) return Error::make("unexpected content in /proc/loadavg");
  }
  std::array<double, 3> loads{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (Error err = parseNumber(parts[i], loads[i])) {
      return Error::wrap("could not parse load '" + std::string(parts[i]) + "'", err);
    }
  }
  return loads;
}

}  // namespace halvern::procfs
