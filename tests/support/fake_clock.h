// A clock for tests: time stands still until the test advances it, and alarms fire (on their
// loop) only then. Advanced from the test's thread while the loop runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/event_loop.h"

namespace halvern::test {

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary steady time far from zero, and at a fixed wall time.
  FakeClock() = default;

  SteadyTime now() const override {
    std::lock_guard lock(mu_->m);
    return mu_->now;
  }
  WallTime wallNow() const override {
    std::lock_guard lock(mu_->m);
    return kWallStart + std::chrono::duration_cast<WallTime::duration>(mu_->now - kStart);
  }

  std::unique_ptr<Alarm> at(EventLoop& loop, SteadyTime due, std::function<void()> fn) override {
    auto alive = std::make_shared<char>();
    {
      std::lock_guard lock(mu_->m);
      std::erase_if(mu_->pending, [](const Pending& p) { return p.alive.expired(); });
      if (due > mu_->now) {
        mu_->pending.push_back({due, &loop, alive, std::move(fn)});
        return std::make_unique<FakeAlarm>(std::move(alive));
      }
    }
    fire(loop, alive, std::move(fn));
    return std::make_unique<FakeAlarm>(std::move(alive));
  }

  // Moves time on by `d`; the alarms now due are queued on their loops, earliest first.
  void advance(Duration d) {
    std::vector<Pending> due;
    {
      std::lock_guard lock(mu_->m);
      mu_->now += std::chrono::duration_cast<SteadyTime::duration>(d);
      auto split = std::stable_partition(mu_->pending.begin(), mu_->pending.end(),
                                         [&](const Pending& p) { return p.due > mu_->now; });
      due.assign(std::make_move_iterator(split), std::make_move_iterator(mu_->pending.end()));
      mu_->pending.erase(split, mu_->pending.end());
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const Pending& a, const Pending& b) { return a.due < b.due; });
    for (Pending& p : due) fire(*p.loop, p.alive, std::move(p.fn));
  }

  // The earliest alarm not yet fired and not dropped, relative to now.
  std::optional<Duration> nextAlarm() const {
    std::lock_guard lock(mu_->m);
    std::optional<Duration> next;
    for (const Pending& p : mu_->pending) {
      if (p.alive.expired()) continue;
      const Duration in = p.due - mu_->now;
      if (!next || in < *next) next = in;
    }
    return next;
  }

 private:
  static constexpr SteadyTime kStart = SteadyTime(std::chrono::hours(1000));
  static constexpr WallTime kWallStart = WallTime(std::chrono::milliseconds(1'700'000'000'000));

  struct Pending {
    SteadyTime due;
    EventLoop* loop;
    std::weak_ptr<char> alive;
    std::function<void()> fn;
  };
  struct FakeAlarm final : Alarm {
    explicit FakeAlarm(std::shared_ptr<char> a) : alive(std::move(a)) {}
    std::shared_ptr<char> alive;
  };
  struct State {
    std::mutex m;
    SteadyTime now = kStart;
    std::vector<Pending> pending;
  };

  // The alarm is checked on the loop, where it is dropped: no race with its owner.
  static void fire(EventLoop& loop, std::weak_ptr<char> alive, std::function<void()> fn) {
    loop.post([alive = std::move(alive), fn = std::move(fn)] {
      if (!alive.expired()) fn();
    });
  }

  std::unique_ptr<State> mu_ = std::make_unique<State>();
};

}  // namespace halvern::test
