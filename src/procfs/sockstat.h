// Parser for /proc/net/sockstat and /proc/net/sockstat6: sockets in use per protocol, and the
// memory the kernel holds for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvern::procfs {

// One protocol line ("TCP: inuse 37 orphan 1 tw 4 alloc 41 mem 22"); a figure is absent when the
// line lacks it. The kernel prints them as signed integers.
struct SockstatProtocol {
  std::string_view protocol;  // "TCP", "UDP6", ...; points into the parsed text
  std::optional<std::int64_t> inuse;
  std::optional<std::int64_t> orphan;
  std::optional<std::int64_t> tw;
  std::optional<std::int64_t> alloc;
  std::optional<std::int64_t> mem;     // in pages
  std::optional<std::int64_t> memory;  // in bytes (FRAG)
};

struct Sockstat {
  std::optional<std::int64_t> socketsUsed;  // "sockets: used N", in the IPv4 file only
  std::vector<SockstatProtocol> protocols;  // in file order
};

// Parses either file: lines of "NAME: key value key value ...". Keys other than the six above
// are skipped. Fails on a line without a key and value, a name without its colon, a key without
// a value, a value that is not a 64-bit integer, or a line longer than kMaxLineBytes.
Result<Sockstat> parseSockstat(std::string_view text);

}  // namespace halvern::procfs
