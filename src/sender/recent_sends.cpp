/*
 * Keeps, under one mutex, the batches of each write per connection: `add` opens an entry before
 * the write, `written` or `failed` closes it, and `lost` hands back the batches of finished writes
 * on that connection. A write still running at the loss is marked orphaned, so its `written`
 * returns false and its writer keeps the batches. Lost connections are remembered so that `add`
 * refuses them until `opened`. Finished entries expire after the window.
 */
#include "sender/recent_sends.h"

#include <algorithm>

namespace halvern {

namespace {
// A writer that took its connection just before the loss is done within moments; older losses
// need no remembering.
constexpr std::size_t kLostRemembered = 8;
}  // namespace

// Clamped to 1 so that the eviction in `add` always has an entry to drop.
RecentSends::RecentSends(Duration window, std::size_t maxEntries)
    : window_(window), maxEntries_(std::max<std::size_t>(maxEntries, 1)) {}

void RecentSends::opened(const void* conn) {
  std::lock_guard lock(mu_);
  std::erase(lost_, conn);
}

RecentSends::Ticket RecentSends::add(const void* conn, Batches batches, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Tickets start at 1, so 0 is never a real ticket.
  if (std::find(lost_.begin(), lost_.end(), conn) != lost_.end()) return 0;
  prune(now);
  // The oldest entry goes even if its write still runs; its `written` then finds nothing and
  // returns true.
  if (entries_.size() >= maxEntries_) entries_.pop_front();
  const Ticket ticket = next_++;
  entries_.push_back(Entry{ticket, conn, now, std::move(batches)});
  return ticket;
}

bool RecentSends::written(Ticket ticket, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.ticket == ticket; });
  if (it == entries_.end()) return true;  // pushed out by newer writes
  // `lost` did not hand these batches back, so the writer must treat them as failed.
  if (it->orphaned) {
    entries_.erase(it);
    return false;
  }
  // The window counts from the end of the write.
  it->inFlight = false;
  it->at = now;
  return true;
}

void RecentSends::failed(Ticket ticket) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.ticket == ticket; });
}

RecentSends::Batches RecentSends::lost(const void* conn, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (std::find(lost_.begin(), lost_.end(), conn) == lost_.end()) {
    if (lost_.size() >= kLostRemembered) lost_.pop_front();
    lost_.push_back(conn);
  }
  prune(now);
  Batches out;
  // Entries are kept oldest first, so `out` is oldest first too.
  std::erase_if(entries_, [&](Entry& e) {
    if (e.conn != conn) return false;
    if (e.inFlight) {
      e.orphaned = true;
      return false;
    }
    for (auto& b : e.batches) out.push_back(std::move(b));
    return true;
  });
  return out;
}

void RecentSends::prune(Clock::time_point now) {
  // Running writes never expire. Example: with a 5 s window, a write that ended at t=0 is gone by
  // t=6.
  std::erase_if(entries_, [&](const Entry& e) { return !e.inFlight && now - e.at > window_; });
}

}  // namespace halvern
