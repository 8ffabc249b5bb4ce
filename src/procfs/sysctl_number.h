// Parser for the /proc/sys files that hold one count: sys/kernel/random/entropy_avail and
// poolsize, sys/net/netfilter/nf_conntrack_count and nf_conntrack_max.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace halvern::procfs {

// One unsigned decimal integer, with white space around it (the kernel ends it with a line
// end). Fails on an empty text, more than one field, or a field that is not such a number.
Result<std::uint64_t> parseSysctlNumber(std::string_view text);

}  // namespace halvern::procfs
