// Parsers for /proc/uptime and /proc/loadavg.
#pragma once

#include <array>
#include <string_view>

#include "common/result.h"

namespace halvern::procfs {

// The first field of /proc/uptime: seconds since boot. Errors: "unexpected content in
// /proc/uptime" (no field), "could not parse uptime: <why>".
Result<double> parseUptime(std::string_view text);

// The 1, 5 and 15 minute load averages, the first three fields of /proc/loadavg; later fields
// are ignored. Errors: "unexpected content in /proc/loadavg" (fewer than three fields),
// "could not parse load '<field>': <why>".
Result<std::array<double, 3>> parseLoad(std::string_view text);

}  // namespace halvern::procfs
