// Parser for /proc/diskstats: one entry per block device, in the order of the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvern::procfs {

struct DiskStats {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string device;
  // Counters in the kernel's order (field 4 onwards of the line); those a kernel does not print
  // stay 0. Times are in milliseconds.
  std::uint64_t readsCompleted = 0;
  std::uint64_t readsMerged = 0;
  std::uint64_t sectorsRead = 0;  // 512-byte units whatever the device's sector size
  std::uint64_t readTimeMs = 0;   // field 7
  std::uint64_t writesCompleted = 0;
  std::uint64_t writesMerged = 0;
  std::uint64_t sectorsWritten = 0;
  std::uint64_t writeTimeMs = 0;       // field 11
  std::uint64_t ioInProgress = 0;      // field 12: a gauge, not a counter
  std::uint64_t ioTimeMs = 0;          // field 13
  std::uint64_t weightedIoTimeMs = 0;  // field 14
  std::uint64_t discardsCompleted = 0;
  std::uint64_t discardsMerged = 0;
  std::uint64_t sectorsDiscarded = 0;
  std::uint64_t discardTimeMs = 0;
  std::uint64_t flushesCompleted = 0;
  std::uint64_t flushTimeMs = 0;
  // How many of the line's fields were read (14 to 20).
  int fieldCount = 0;
};

// Parses /proc/diskstats. Lines with fewer than 14 fields are skipped; fields after the 20th are
// ignored. A field that
// is not a number where one is due, or does not fit its width (32 bits for major and minor,
// 64 for the counters), fails the whole text, as does a line longer than 64 KiB.
Result<std::vector<DiskStats>> parseDiskStats(std::string_view text);

}  // namespace halvern::procfs
