// Parser for /proc/meminfo.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace halvern::procfs {

struct MeminfoEntry {
  std::string_view key;  // with its colon ("MemTotal:"); points into the parsed text
  std::uint64_t value;   // as written, in the file's unit (kB)
};

class MeminfoReading {
 public:
  // The value of `key` (colon included), or std::nullopt when the file lacks it. When a key
  // occurs twice the later line wins.
  std::optional<std::uint64_t> get(std::string_view key) const;

  std::vector<MeminfoEntry> entries;  // file order
};

// Parses /proc/meminfo into `out` (cleared first; storage reused). The keys point into `text`,
// which must outlive the reading. Fails as a whole when any line has fewer than two fields or a
// second field that is not an unsigned decimal integer; a third field (the unit) is ignored.
Error parseMeminfo(std::string_view text, MeminfoReading& out);

}  // namespace halvern::procfs
