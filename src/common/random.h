// The one source of random waits: the agent's jitter and phases, the local gateway's back-off.
#pragma once

#include <functional>

namespace halvern {

// Draws from [0, 1); the system's source unless a test injects its own.
using RandomUnit = std::function<double()>;

// A source seeded from std::random_device. One engine behind a mutex per source returned, so a
// source may be copied to and called from several threads.
RandomUnit systemRandomUnit();

}  // namespace halvern
