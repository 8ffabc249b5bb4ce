#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/blocking_worker.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;

TEST(KernelCallWorker, ATaskThatHangsHoldsOnlyItsOwnThreadAndOneThreadStaysAfterwards) {
  KernelCallWorker& worker = KernelCallWorker::instance();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> hanging;
  worker.post([&hanging, released] {
    hanging.set_value();
    released.wait();
  });
  ASSERT_EQ(hanging.get_future().wait_for(10s), std::future_status::ready);

  // Later tasks run while it hangs, one after another.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    worker.post([&ran] { ran.set_value(); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  }
  EXPECT_GE(worker.threads(), 2);

  // Once it returns and nothing is queued, every thread but one ends.
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (worker.threads() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(worker.threads(), 1);
}

}  // namespace
}  // namespace halvern
