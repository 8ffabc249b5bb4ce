// Parser for /proc/self/status: the figures the agent reports about its own process.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace halvern::procfs {

struct SelfStatus {
  std::optional<std::uint64_t> threads;  // "Threads:": threads of the process; absent if unlisted
};

// Parses a process status file ("Key:\tvalue" lines). Only the lines of the fields above are
// examined; one of those without a value or with a value that is not an unsigned integer fails
// the reading, as does a line longer than kMaxLineBytes.
Result<SelfStatus> parseSelfStatus(std::string_view text);

}  // namespace halvern::procfs
