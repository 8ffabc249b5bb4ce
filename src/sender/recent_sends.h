// Batches written on a connection in the last few seconds. A write the kernel accepted is no
// delivery: when the gateway closes its end, whatever reached its socket unread is gone, and the
// protocol has no acknowledgement to tell which envelopes those were. So what went out on a
// connection shortly before it was lost goes back to the cache. Remote-write storage takes a
// sample it already has (same series, same timestamp) as a no-op; a lost one is lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/duration.h"
#include "common/metric_types.h"

namespace halvern {

class RecentSends {
 public:
  using Clock = std::chrono::steady_clock;
  using Batches = std::vector<std::shared_ptr<const MetricBatch>>;
  using Ticket = std::uint64_t;

  // Entries older than `window` are forgotten; at most `maxEntries` are held.
  explicit RecentSends(Duration window, std::size_t maxEntries = 256);

  // A connection was opened; it may live where a lost one lived before.
  void opened(const void* conn);
  // Before writing `batches` on `conn`. 0 when `conn` is already lost: do not write.
  Ticket add(const void* conn, Batches batches, Clock::time_point now);
  // The write succeeded. False when `conn` was lost while it ran: the bytes may have gone
  // nowhere, so the writer treats the write as failed.
  bool written(Ticket ticket, Clock::time_point now);
  // The write failed: the writer handles its batches as a failed send.
  void failed(Ticket ticket);
  // `conn` is lost: every batch written on it within the window, oldest first. A write still
  // running on it is left to its writer (see written). Later adds for `conn` are refused until it
  // is opened again.
  Batches lost(const void* conn, Clock::time_point now);

 private:
  struct Entry {
    Ticket ticket;
    const void* conn;
    Clock::time_point at;  // when the write ended
    Batches batches;
    bool inFlight = true;
    bool orphaned = false;  // its connection was lost while the write ran
  };
  void prune(Clock::time_point now);

  const Duration window_;
  const std::size_t maxEntries_;
  std::mutex mu_;
  std::deque<Entry> entries_;
  std::deque<const void*> lost_;  // the last few lost connections
  Ticket next_ = 1;
};

}  // namespace halvern
