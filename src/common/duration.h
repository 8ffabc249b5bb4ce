// Durations as the configuration and the logs write them: an optional sign, then one or more
// decimal numbers each with a unit (ns, us or µs, ms, s, m, h), as in "30s", "1m30s", "1.5h",
// "500ms", "-1s"; a bare "0" is zero.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace halvern {

using Duration = std::chrono::nanoseconds;

// Parses a duration text; a bare number other than "0" is refused ("missing unit").
Result<Duration> parseDuration(std::string_view text);

// The canonical text of a duration: "0s", "500ms", "1.5s", "1m0s", "2h30m0s".
std::string formatDuration(Duration d);

}  // namespace halvern
