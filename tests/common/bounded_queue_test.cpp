#include "common/bounded_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace halvern {
namespace {

TEST(BoundedQueueTest, OfferNeverBlocksAndPopStops) {
  BoundedQueue<int> q(2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(q.tryPush(a));
  EXPECT_TRUE(q.tryPush(b));
  EXPECT_FALSE(q.tryPush(c));  // full: refused, not blocked
  EXPECT_EQ(c, 3);
  std::stop_source stop;
  EXPECT_EQ(q.pop(stop.get_token()), 1);
  EXPECT_EQ(q.pop(stop.get_token()), 2);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_EQ(q.pop(stop.get_token()), std::nullopt);
  q.tryPush(c);
  q.close();
  EXPECT_EQ(q.pop(std::stop_token()), 3);  // a closed queue still drains
  EXPECT_EQ(q.pop(std::stop_token()), std::nullopt);
}

// The scheduler state of a thread of this process: 'S' while it sleeps in a wait.
char threadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(BoundedQueueTest, PopWaitsForAPushFromAnotherThread) {
  BoundedQueue<int> q(1);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::optional<int> got;
  std::jthread popper([&] {
    tid = ::gettid();
    got = q.pop(std::stop_token());
    returned = true;
  });
  // Only push once the popper sleeps inside pop (or has wrongly come back from it).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!returned && (tid == 0 || threadState(tid) != 'S') &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(returned) << "pop came back from an empty queue";
  ASSERT_EQ(threadState(tid), 'S');
  EXPECT_TRUE(q.tryPush(7));
  popper.join();
  EXPECT_EQ(got, 7);
}

}  // namespace
}  // namespace halvern
