// Parser for /proc/net/stat/nf_conntrack: the connection tracker's event counters, one line per
// CPU under a header that names the columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace halvern::procfs {

// Each counter summed over the CPUs; absent when the header has no such column (the columns
// differ between kernel versions).
struct ConntrackStat {
  std::optional<std::uint64_t> found;
  std::optional<std::uint64_t> invalid;
  std::optional<std::uint64_t> ignore;
  std::optional<std::uint64_t> insert;
  std::optional<std::uint64_t> insertFailed;
  std::optional<std::uint64_t> drop;
  std::optional<std::uint64_t> earlyDrop;
  std::optional<std::uint64_t> searchRestart;
};

// Parses the header and the per-CPU lines of hexadecimal columns. Columns are found by their
// header names, so a column a kernel adds or removes moves none of the others. Fails on a text
// without a header, a CPU line whose column count differs from the header's, a column read here
// that is not a hexadecimal 64-bit number, or a line longer than kMaxLineBytes.
Result<ConntrackStat> parseConntrackStat(std::string_view text);

}  // namespace halvern::procfs
