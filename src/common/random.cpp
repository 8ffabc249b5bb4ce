/*
 * Each call builds its own Source; the returned function and all its copies share that Source and
 * lock its mutex for every draw.
 */
#include "common/random.h"

#include <memory>
#include <mutex>
#include <random>

namespace halvern {

RandomUnit systemRandomUnit() {
  struct Source {
    std::mutex mu;
    std::mt19937_64 rng{std::random_device{}()};
    std::uniform_real_distribution<double> unit{0.0, 1.0};
  };
  auto source = std::make_shared<Source>();
  return [source] {
    std::lock_guard lock(source->mu);
    return source->unit(source->rng);
  };
}

}  // namespace halvern
