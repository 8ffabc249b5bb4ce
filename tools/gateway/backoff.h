// Back-off between forwarding attempts: exponential with full jitter, so that many gateways (or
// many workers) that saw the same failure do not retry in step.
#pragma once

#include <chrono>

#include "common/random.h"

namespace halvern::gateway {

// The wait before retry number `attempt` (0 for the first retry): a uniform share `unit` in [0, 1)
// of min(cap, base * 2^attempt).
std::chrono::milliseconds backoffDelay(unsigned attempt, std::chrono::milliseconds base,
                                       std::chrono::milliseconds cap, double unit);

}  // namespace halvern::gateway
