/*
 * Implements the process-wide Clock on the standard steady and system clocks, with alarms built on
 * an Asio steady_timer on the loop's io_context. Each alarm arms its timer once when constructed;
 * dropping the alarm destroys the timer and expires a shared token, so a handler already dequeued
 * skips the function.
 */
#include "common/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <utility>

#include "common/event_loop.h"

namespace halvern {
namespace {

class TimerAlarm final : public Alarm {
 public:
  TimerAlarm(EventLoop& loop, SteadyTime due, std::function<void()> fn)
      : timer_(loop.context(), due) {
    // A handler already queued when the alarm is dropped still runs: the token tells it not to.
    timer_.async_wait([alive = std::weak_ptr<char>(alive_),
                       fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec && !alive.expired()) fn();
    });
  }

 private:
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  boost::asio::steady_timer timer_;
};

class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Alarm> at(EventLoop& loop, SteadyTime due, std::function<void()> fn) override {
    return std::make_unique<TimerAlarm>(loop, due, std::move(fn));
  }
};

}  // namespace

Clock& systemClock() {
  // Allocated once and never deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static SystemClock* const clock = new SystemClock();
  return *clock;
}

}  // namespace halvern
