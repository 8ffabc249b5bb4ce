// Parser for /proc/net/udp and /proc/net/udp6: the sockets of one address family, of which the
// agent sums the bytes waiting in the send and the receive queues.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace halvern::procfs {

struct UdpQueues {
  std::uint64_t txBytes = 0;  // bytes of every socket's send queue
  std::uint64_t rxBytes = 0;  // bytes of every socket's receive queue
  std::uint64_t sockets = 0;
};

// Parses the socket table: a header line, then one line per socket whose fifth field is
// "tx_queue:rx_queue" in hexadecimal. The sums wrap around past 2^64, which no real table
// reaches. Fails on a socket line of fewer than ten fields, a first field that is not "N:", a
// queue field that is not two hexadecimal numbers, or a line longer than kMaxLineBytes. An empty
// text (no header) is an empty table.
Result<UdpQueues> parseNetUdp(std::string_view text);

}  // namespace halvern::procfs
