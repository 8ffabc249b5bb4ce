// The agent's one scheduler: an Asio io_context run by one thread for the life of the process.
// Collections, the gateway connection, the cached retry and every component's start and stop
// run on it as units of work, one after another, so the agent wakes once per tick and hands
// nothing from thread to thread.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace halvern {

class EventLoop {
 public:
  // Starts the loop's thread.
  EventLoop();
  // Stops the loop and joins its thread. Handlers still queued are dropped unrun; whatever they
  // reference must tolerate that (they hold weak references or own what they use).
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  bool inLoopThread() const { return std::this_thread::get_id() == threadId_.load(); }

  // Queues `fn` to run on the loop; returns at once. How long it runs counts as a stall.
  template <typename F>
  void post(F&& fn) {
    boost::asio::post(ioc_, [this, fn = std::forward<F>(fn)]() mutable {
      const auto began = std::chrono::steady_clock::now();
      fn();
      noteStall(std::chrono::steady_clock::now() - began);
    });
  }

  // The scheduler was held for `held`: a unit of work ran that long, or work that was due
  // waited that long for it. Safe on any thread.
  void noteStall(std::chrono::steady_clock::duration held) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(held).count();
    auto longest = longestStallNs_.load(std::memory_order_relaxed);
    while (ns > longest &&
           !longestStallNs_.compare_exchange_weak(longest, ns, std::memory_order_relaxed)) {
    }
  }
  // The longest stall noted since the last call (zero when none), and starts anew.
  std::chrono::nanoseconds takeLongestStall() {
    return std::chrono::nanoseconds(longestStallNs_.exchange(0, std::memory_order_relaxed));
  }

  // Runs `fn` on the loop and returns its result; inline when called on the loop itself. Meant
  // for the manager's thread, which builds, starts and swaps components where they run.
  template <typename F>
  auto call(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (inLoopThread()) return fn();
    Completion<R> done;
    post([&] { done.run(fn); });
    return done.take();
  }

 private:
  template <typename R>
  class Completion {
   public:
    template <typename F>
    void run(F& fn) {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        value_.emplace(fn());
      }
      // Notified under the lock: the waiter may destroy this completion as soon as it sees done_.
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
    R take() {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return done_; });
      if constexpr (!std::is_void_v<R>) return std::move(*value_);
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::conditional_t<std::is_void_v<R>, char, std::optional<R>> value_;
  };

  boost::asio::io_context ioc_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc_.get_executor()};
  std::atomic<std::thread::id> threadId_{};
  std::atomic<std::int64_t> longestStallNs_{0};
  std::thread thread_;
};

// Waits on another thread for a result that the loop produces, giving up when `stop` is
// requested. Shared between the waiter and the handler that completes it.
template <typename T>
class LoopPromise {
 public:
  void complete(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }
  // std::nullopt when `stop` came first.
  std::optional<T> wait(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return value_.has_value(); })) return std::nullopt;
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;
};

}  // namespace halvern
