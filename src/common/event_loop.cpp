#include "common/event_loop.h"

#include <exception>

namespace halvern {

EventLoop::EventLoop() {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  thread_ = std::thread([&] {
    threadId_.store(std::this_thread::get_id());
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_all();
    // A handler that throws is a programming error; Asio would unwind run() and leave the agent
    // without a scheduler, so the process ends loudly instead.
    try {
      ioc_.run();
    } catch (...) {
      std::terminate();
    }
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return ready; });
}

EventLoop::~EventLoop() {
  work_.reset();
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace halvern
