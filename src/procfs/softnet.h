// Parser for /proc/net/softnet_stat: per CPU, the packets its network softirq handled, dropped
// from a full backlog, and the times it stopped with work left.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvern::procfs {

struct SoftnetCpu {
  // The CPU's number: the kernel's own (13th column) where the line has one, else the line's
  // position. The two differ once a CPU is offline: the kernel leaves such CPUs out.
  std::uint32_t cpu = 0;
  std::uint32_t processed = 0;
  std::uint32_t dropped = 0;
  std::uint32_t timeSqueezed = 0;
};

// Parses one line per online CPU of at least nine 32-bit hexadecimal columns. Fails on a line
// of fewer columns, a column read here that is not such a number, or a line longer than
// kMaxLineBytes. Blank lines are skipped and do not count as a position.
Result<std::vector<SoftnetCpu>> parseSoftnet(std::string_view text);

}  // namespace halvern::procfs
