// Parser for /proc/stat: the per-CPU time lines and the kernel's activity counters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace halvern::procfs {

// Positions of the figures on a CPU line, after its name.
enum CPUField : std::size_t {
  kUser = 0,
  kNice,
  kSystem,
  kIdle,
  kIowait,
  kIrq,
  kSoftirq,
  kSteal,
  kGuest,
  kGuestNice,
  kCPUFieldCount,
};

// One CPU's figures in seconds, indexed by CPUField.
using CPUStat = std::array<double, kCPUFieldCount>;

// The kernel's user-visible tick rate is fixed at 100 on every architecture, whatever the
// scheduler's internal rate, so it is not asked of the system.
inline constexpr double kUserHz = 100.0;

struct StatReading {
  std::optional<CPUStat> total;  // the "cpu" line, the sum over all CPUs
  // Numbered CPU lines in file order, one entry per number (a later line replaces an earlier).
  std::vector<std::pair<std::int64_t, CPUStat>> cpus;
  // The single-number lines, each absent when the file lacks it.
  std::optional<std::uint64_t> contextSwitches;  // "ctxt"
  std::optional<std::uint64_t> interrupts;       // "intr", its first number: the total
  std::optional<std::uint64_t> bootTime;         // "btime", seconds since the epoch
  std::optional<std::uint64_t> forks;            // "processes"
  std::optional<std::uint64_t> procsRunning;     // "procs_running"
  std::optional<std::uint64_t> procsBlocked;     // "procs_blocked"
};

// Parses /proc/stat. Lines with fewer than two fields and lines that are neither CPU lines nor
// one of the counter lines above are skipped; numbers missing at the end of a CPU line count as 0,
// numbers after the tenth are ignored. Fails as a whole when a CPU line's name is not "cpu" plus a
// decimal number or one of its first ten values is not a number, or when the first value of a
// counter line is not an unsigned decimal integer (the per-source numbers after the total of "intr"
// are not read). Lines are not bounded (see kNoLineLimit): the reader bounds the whole file.
Result<StatReading> parseStat(std::string_view text);

}  // namespace halvern::procfs
