/*
 * Computes a full-jitter retry delay: a random share of the base doubled once per attempt, capped
 * at the cap.
 */
#include "gateway/backoff.h"

#include <algorithm>
#include <cstdint>

namespace halvern::gateway {

std::chrono::milliseconds backoffDelay(unsigned attempt, std::chrono::milliseconds base,
                                       std::chrono::milliseconds cap, double unit) {
  if (base.count() <= 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds ceiling = cap;
  // Doubling stops at the cap; past 62 doublings the product would overflow anyway.
  if (attempt < 62 && base.count() <= cap.count() >> attempt) {
    // For example, with base 100 ms and cap 5000 ms, attempt 3 passes since 5000 >> 3 = 625 ≥ 100,
    // giving 800 ms. Attempt 6 fails since 78 < 100, so the ceiling stays at 5000 ms.
    ceiling = base * (std::int64_t{1} << attempt);
  }
  unit = std::clamp(unit, 0.0, 1.0);
  auto d = std::chrono::milliseconds(
      static_cast<std::int64_t>(unit * static_cast<double>(ceiling.count())));
  return std::min(d, ceiling);
}

}  // namespace halvern::gateway
