// Parser for /proc/net/arp: the IPv4 neighbour table.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvern::procfs {

// One neighbour; the views point into the parsed text.
struct ArpEntry {
  std::string_view ipAddress;
  std::string_view hwAddress;
  std::string_view flags;  // "0x2": complete; "0x0": the address is still being resolved
  std::string_view device;
};

// Parses the table: a header line ("IP address HW type Flags HW address Mask Device"), then one
// line of six fields per entry, in file order. Fails on an entry line of another field count
// or a line longer than kMaxLineBytes.
Result<std::vector<ArpEntry>> parseArp(std::string_view text);

}  // namespace halvern::procfs
