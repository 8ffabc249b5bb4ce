// Parsers for /proc/net/snmp and /proc/net/snmp6: the IP, ICMP, TCP and UDP statistics of the
// two address families.
#pragma once

#include <string_view>

#include "common/result.h"
#include "procfs/netstat.h"

namespace halvern::procfs {

// /proc/net/snmp ("Ip: Forwarding ..." / "Ip: 1 ..."): the layout and the failures of
// parseNetstat.
Result<NetStatistics> parseSnmp(std::string_view text);

// /proc/net/snmp6, one "Ip6InReceives  812" per line: the protocol is the name up to and with
// its first "6" ("Ip6", "Icmp6", "UdpLite6"), the statistic the rest. Lines whose name has no
// "6" are skipped. Fails on a line that is not a name and a value, a name that ends at its "6",
// a value that is not a 64-bit integer, or a line longer than kMaxLineBytes.
Result<NetStatistics> parseSnmp6(std::string_view text);

}  // namespace halvern::procfs
