// The one tick rule of the agent's periodic work (collections, the cached retry).
#pragma once

#include <cassert>
#include <chrono>

#include "common/duration.h"
#include "common/random.h"

namespace halvern {

// Ticks lie on start + k*interval. The next one is the first after `lastTick` that is not yet
// due; ticks that fell during a slow step collapse into one that is due at once (the latest of
// them), so a slow step never causes a burst of catch-up steps. `interval` must be positive.
inline std::chrono::steady_clock::time_point nextTick(
    std::chrono::steady_clock::time_point lastTick, std::chrono::steady_clock::time_point now,
    Duration interval) {
  assert(interval > Duration::zero());
  auto tick = lastTick + interval;
  if (tick > now) return tick;
  return tick + ((now - tick) / interval) * interval;
}

// A random wait in [0, bound): `unit` is a draw from [0, 1). Zero when `bound` is not positive.
inline Duration jitterDelay(Duration bound, double unit) {
  if (bound <= Duration::zero()) return Duration::zero();
  if (unit < 0) unit = 0;
  const auto d = Duration(static_cast<Duration::rep>(static_cast<double>(bound.count()) * unit));
  return d < bound ? d : bound - Duration(1);
}

}  // namespace halvern
