// Waiting for what a test can only see by looking again (a file another process writes, a
// gateway's records): the condition is checked until it holds or the timeout has passed.
#pragma once

#include <chrono>
#include <thread>

namespace halvern::test {

// Whether `pred` came to hold within `timeout`, looking every `every`.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace halvern::test
