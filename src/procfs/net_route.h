// Parser for /proc/net/route: which interfaces carry an IPv4 default route.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvern::procfs {

// The interface of every route whose destination is "00000000", once per route, in file order;
// the header line is skipped and neither mask nor flags are examined. The names point into
// `text`. A line longer than kMaxLineBytes fails the reading.
Result<std::vector<std::string_view>> parseDefaultRoutes(std::string_view text);

}  // namespace halvern::procfs
