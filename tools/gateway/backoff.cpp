#include "gateway/backoff.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>

namespace halvern::gateway {

RandomSource systemRandomSource() {
  // Shared by the forwarding workers of one gateway, which may run on several threads.
  struct State {
    std::mutex mu;
    std::mt19937_64 engine{std::random_device{}()};
    std::uniform_real_distribution<double> dist{0.0, 1.0};
  };
  auto state = std::make_shared<State>();
  return [state] {
    std::lock_guard lock(state->mu);
    return state->dist(state->engine);
  };
}

std::chrono::milliseconds backoffDelay(unsigned attempt, std::chrono::milliseconds base,
                                       std::chrono::milliseconds cap, double unit) {
  if (base.count() <= 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds ceiling = cap;
  // Doubling stops at the cap; past 62 doublings the product would overflow anyway.
  if (attempt < 62 && base.count() <= cap.count() >> attempt) {
    ceiling = base * (std::int64_t{1} << attempt);
  }
  unit = std::clamp(unit, 0.0, 1.0);
  auto d = std::chrono::milliseconds(
      static_cast<std::int64_t>(unit * static_cast<double>(ceiling.count())));
  return std::min(d, ceiling);
}

}  // namespace halvern::gateway
