// The agent's one clock: steady time for timers and deadlines, wall time for sample time stamps,
// and alarms on the scheduler that fire when the steady time reaches them. Components take a
// Clock& so that tests can drive time by hand (tests/support/fake_clock.h) instead of waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace halvern {

class EventLoop;

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A pending alarm. Dropping it cancels it: its function never runs afterwards. Created and
// dropped on the loop it runs on.
class Alarm {
 public:
  virtual ~Alarm() = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  virtual WallTime wallNow() const = 0;
  // Runs `fn` on `loop` once now() has reached `due` (at once, queued, when it has already),
  // unless the alarm is dropped first. Call on the loop's thread.
  virtual std::unique_ptr<Alarm> at(EventLoop& loop, SteadyTime due, std::function<void()> fn) = 0;

  std::int64_t wallMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch())
        .count();
  }
};

// The system's steady and wall clocks, with the loop's own timers. Lives as long as the process.
Clock& systemClock();

}  // namespace halvern
