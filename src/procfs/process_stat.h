// Parser for /proc/<pid>/stat: the figures of one process that the agent reports about itself.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace halvern::procfs {

struct ProcessStat {
  std::uint64_t userTicks = 0;     // field 14, utime, in kUserHz ticks
  std::uint64_t systemTicks = 0;   // field 15, stime
  std::uint64_t startTicks = 0;    // field 22, starttime: ticks after boot
  std::uint64_t virtualBytes = 0;  // field 23, vsize
  std::int64_t residentPages = 0;  // field 24, rss: pages, may be negative on old kernels
};

// Parses the one line "pid (comm) state ppid ... rss ...". The command name may hold blanks and
// parentheses: the fields count from the last ")". Fails on a text without "(" and ")" in that
// order, fewer than 24 fields, or one of the five fields above that is not a decimal integer of
// its width.
Result<ProcessStat> parseProcessStat(std::string_view text);

}  // namespace halvern::procfs
