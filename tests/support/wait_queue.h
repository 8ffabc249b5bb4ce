// A bounded queue for tests that read what another thread hands on (a collector on the
// scheduler, a reload on the watcher task): a push never waits, a pop waits up to a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace halvern::test {

template <typename T>
class WaitQueue {
 public:
  explicit WaitQueue(std::size_t capacity = std::numeric_limits<std::size_t>::max())
      : capacity_(capacity) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // False, with `item` untouched, when the queue is full.
  bool tryPush(T& item) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_all();
    return true;
  }
  bool tryPush(T&& item) { return tryPush(item); }

  // The oldest item, waiting up to `timeout` for one.
  template <typename Rep, typename Period>
  std::optional<T> popFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return takeLocked();
  }
  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> items_;
};

}  // namespace halvern::test
