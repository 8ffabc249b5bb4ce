// Parser for /proc/meminfo.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvern::procfs {

struct MeminfoEntry {
  std::string_view key;  // as written, with its colon ("MemTotal:", "Active(anon):")
  std::uint64_t value;   // as written, in the line's unit
  bool kilobytes;        // the line's unit is "kB" (value × 1024 is bytes); else a plain count
};

class MeminfoReading {
 public:
  // The value of `key` (colon included), or std::nullopt when the file lacks it. When a key
  // occurs twice the later line wins.
  std::optional<std::uint64_t> get(std::string_view key) const;

  std::vector<MeminfoEntry> entries;  // every line, in file order
};

// Parses /proc/meminfo. The keys point into `text`, which must outlive the reading. Fails as a
// whole when any line has fewer than two fields or a second field that is not an unsigned
// decimal integer. Lines are not bounded (see kNoLineLimit): the reader bounds the whole file.
Result<MeminfoReading> parseMeminfo(std::string_view text);

}  // namespace halvern::procfs
