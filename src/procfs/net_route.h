// Parser for /proc/net/route: which interfaces carry an IPv4 default route.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace halvern::procfs {

// Lines of this length or more (without the line end) are refused, so that one runaway line
// cannot make a reading unbounded.
inline constexpr std::size_t kMaxRouteLine = 64 * 1024;

// Appends to `out` (cleared first) the interface of every route whose destination is
// "00000000", once per route, in file order; the header line is skipped and neither mask nor
// flags are examined. A line of kMaxRouteLine bytes or more fails the reading; `out` then holds
// the interfaces found before it. The names point into `text`.
Error parseDefaultRoutes(std::string_view text, std::vector<std::string_view>& out);

}  // namespace halvern::procfs
