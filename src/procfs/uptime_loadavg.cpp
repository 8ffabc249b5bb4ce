/*
 * Splits each file's text into fields, parses the leading ones as numbers and wraps any parse
 * error.
 */
#include "procfs/uptime_loadavg.h"

#include <vector>

#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

Result<double> parseUptime(std::string_view text) {
  std::vector<std::string_view> fields;
  splitFields(text, fields);
  if (fields.empty()) return Error::make("unexpected content in /proc/uptime");
  double uptime = 0;
  // Only the first field is parsed; a second one, if present, is ignored.
  if (Error err = parseNumber(fields[0], uptime)) return Error::wrap("could not parse uptime", err);
  return uptime;
}

Result<std::array<double, 3>> parseLoad(std::string_view text) {
  std::vector<std::string_view> fields;
  splitFields(text, fields);
  if (fields.size() < 3) return Error::make("unexpected content in /proc/loadavg");
  std::array<double, 3> loads{};
  // For "0.52 0.58 0.59 1/467 12345" this gives {0.52, 0.58, 0.59}.
  for (std::size_t i = 0; i < loads.size(); ++i) {
    if (Error err = parseNumber(fields[i], loads[i])) {
      return Error::wrap("could not parse load '" + std::string(fields[i]) + "'", err);
    }
  }
  return loads;
}

}  // namespace halvern::procfs
