// A thread for work that blocks (rewriting a large file, say) and must not hold the scheduler.
// Tasks run one after another, in the order they were posted. The thread starts with the first
// task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

namespace halvern {

class BlockingWorker {
 public:
  BlockingWorker() = default;
  // Runs what is queued, then joins the thread.
  ~BlockingWorker() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  BlockingWorker(const BlockingWorker&) = delete;
  BlockingWorker& operator=(const BlockingWorker&) = delete;

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      tasks_.push_back(std::move(task));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // closing and drained
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::thread thread_;
};

// Threads for work that may hang in the kernel (reading files on a dead network server) or take
// long (parsing input the agent does not control). A task runs on an idle thread, or on a new
// one when every thread is busy, so a task that never returns holds only its own thread; once
// the queue is empty one thread stays idle for the next task and the rest end. The caller keeps
// its own tasks few (one at a time per collector) and gives up on a task with a deadline of its
// own, never by waiting for it.
class KernelCallWorker {
 public:
  // The process-wide worker. Created on first use and deliberately never destroyed: a thread
  // still in the kernel at exit must find it whole, and no destructor may wait for one.
  static KernelCallWorker& instance() {
    static KernelCallWorker* const worker = new KernelCallWorker();
    return *worker;
  }
  KernelCallWorker(const KernelCallWorker&) = delete;
  KernelCallWorker& operator=(const KernelCallWorker&) = delete;

  // Queues `task`. When no thread can be started it stays queued for the next free thread; the
  // caller's deadline covers that case too.
  void post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
      return;
    }
    try {
      // Detached on purpose: see instance().
      std::thread([this] { run(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      cv_.notify_one();
    }
  }

  // Threads alive now, stuck ones included (for tests and the footprint figures).
  int threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  KernelCallWorker() = default;

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (tasks_.empty()) {
        if (idle_ > 0) {  // one idle thread is enough
          --threads_;
          return;
        }
        ++idle_;
        cv_.wait(lock, [&] { return !tasks_.empty(); });
        --idle_;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // whatever the task holds goes before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  int threads_ = 0;
};

}  // namespace halvern
