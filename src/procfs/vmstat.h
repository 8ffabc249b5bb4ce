// Parser for /proc/vmstat: the virtual-memory event counters the agent reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace halvern::procfs {

// Each counter is absent when the file lacks its line (a kernel built without swap or without
// the OOM killer's counter), which is not the same as 0.
struct Vmstat {
  std::optional<std::uint64_t> pgfault;     // page faults
  std::optional<std::uint64_t> pgmajfault;  // page faults that needed I/O
  std::optional<std::uint64_t> pswpin;      // pages swapped in
  std::optional<std::uint64_t> pswpout;     // pages swapped out
  std::optional<std::uint64_t> oomKill;     // processes killed by the OOM killer ("oom_kill")
  // Every counter of the node exporter's default set (names beginning with "oom_kill", "pgpg" or
  // "pswp", and "pg" names containing "fault"), in file order; the names point into the text.
  std::vector<std::pair<std::string_view, std::uint64_t>> selected;
};

// Whether `name` is in the node exporter's default set of vmstat counters.
bool isDefaultVmstatField(std::string_view name);

// Parses /proc/vmstat, lines of "name value". Only the lines of the counters above are
// examined, so that an odd value of a counter nobody reads cannot cost the others; one of the
// five named ones without a value, or with one that is not an unsigned integer, fails the
// reading, as does a line longer than kMaxLineBytes; another selected line with such a value is
// left out. When a name occurs twice the later line wins.
Result<Vmstat> parseVmstat(std::string_view text);

}  // namespace halvern::procfs
