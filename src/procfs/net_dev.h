// Parser for /proc/net/dev: the traffic counters of every network interface.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvern::procfs {

// The sixteen counters of one interface, in file order.
enum NetDevCounter : std::size_t {
  kRxBytes = 0,
  kRxPackets,
  kRxErrors,
  kRxDropped,
  kRxFifo,
  kRxFrame,
  kRxCompressed,
  kRxMulticast,
  kTxBytes,
  kTxPackets,
  kTxErrors,
  kTxDropped,
  kTxFifo,
  kTxCollisions,
  kTxCarrier,
  kTxCompressed,
  kNetDevCounterCount,
};

struct NetDevLine {
  std::string_view name;  // trimmed; points into the parsed text
  std::array<std::uint64_t, kNetDevCounterCount> counters{};
};

// Parses /proc/net/dev: one entry per interface in file order (a later line with the same name
// replaces an earlier one); the names point into `text`. The two header lines are skipped.
// Fails as a whole on a line without a colon, an empty interface name, fewer than sixteen
// counters, a counter that is not an unsigned decimal integer, or a line longer than
// kMaxLineBytes.
Result<std::vector<NetDevLine>> parseNetDev(std::string_view text);

}  // namespace halvern::procfs
