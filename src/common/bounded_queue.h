// A bounded multi-producer queue with a non-blocking offer and a stoppable receive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace halvern {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Never blocks: false when the queue is full or closed, and the item is left untouched.
  bool tryPush(T& item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }
  bool tryPush(T&& item) { return tryPush(item); }

  // Waits for an item; std::nullopt once `stop` is requested, or once the queue is closed and
  // drained.
  std::optional<T> pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!ready_.wait(lock, stop, [&] { return !items_.empty() || closed_; })) return std::nullopt;
    return takeLocked();
  }

  // Like pop, but gives up after `timeout` (for tests and bounded waits).
  template <typename Rep, typename Period>
  std::optional<T> popFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!ready_.wait_for(lock, stop, timeout, [&] { return !items_.empty() || closed_; })) {
      return std::nullopt;
    }
    return takeLocked();
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  // Wakes every receiver; items already queued can still be taken.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace halvern
