// Parser for /proc/net/netstat (and /proc/net/snmp, which has the same layout): the kernel's
// protocol statistics, as pairs of lines that name the fields of a protocol and then give their
// values.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace halvern::procfs {

// One statistic: "TcpExt" / "ListenDrops" / 9. The views point into the parsed text.
struct NetStatistic {
  std::string_view protocol;
  std::string_view name;
  // The kernel prints integers, most unsigned, a few signed (Tcp MaxConn is -1); each is held as
  // the double it is sent as.
  double value = 0;
};
using NetStatistics = std::vector<NetStatistic>;

// Parses the layout
//   TcpExt: SyncookiesSent SyncookiesRecv ...
//   TcpExt: 2 1 ...
// into one entry per field, in file order. Fails as a whole on a names line without values, a
// values line that names another protocol or has another number of fields, a protocol given
// twice, a value that is not a 64-bit integer, or a line longer than kMaxLineBytes. Blank lines
// are skipped.
Result<NetStatistics> parseNetstat(std::string_view text);

// A field of these files as the number it holds: a signed or unsigned 64-bit decimal integer.
Error parseStatisticValue(std::string_view field, double& out);

}  // namespace halvern::procfs
