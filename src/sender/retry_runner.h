// The cached retry at work: a tick every retry period (at the process's phase within it) starts
// a round over the cache's batches that are not in flight; the round's envelopes are written
// after the new batches, and a failed attempt (a write, a dial, a lost connection) pauses the
// round before the next one on a new connection, until its attempts are spent. The round's own
// state is `CachedRetry`'s. Lives in the sender's core beside the message exchange and the
// connection lifecycle, on the loop; runs only with a cache.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "sender/cached_retry.h"
#include "sender/delivery_ledger.h"
#include "sender/sender_context.h"

namespace halvern {

class RetryRunner {
 public:
  explicit RetryRunner(SenderContext& ctx)
      : ctx_(ctx),
        retry_({ctx.opts.maxRetries, ctx.opts.retryBackoffUnit, ctx.opts.maxEnvelopeSeries,
                ctx.opts.maxEnvelopeBytes}) {}
  RetryRunner(const RetryRunner&) = delete;
  RetryRunner& operator=(const RetryRunner&) = delete;

  // Schedules the ticks: the first one retry period from now, or at the phase within it.
  void start();
  // No more ticks nor pauses; the round under way ends (its batches stay in the cache).
  void stop();

  // An envelope of the round is due.
  bool ready() const { return retry_.ready(); }
  // Writes the round's next envelope. A cached batch too large for one envelope is split in the
  // cache, and its pieces are sent in its place.
  void writeNext();

  // The round under way ends without a verdict; its batches stay in the cache.
  void abandon() { retry_.abandon(); }
  // Cached batches whose envelope went nowhere go back to the front of the round's line.
  void requeue(const std::vector<CachedRetry::Batch>& batches) { retry_.requeue(batches); }
  // The gateway refused a message of `refused` bytes: smaller cached envelopes from now on.
  void shrinkBelow(std::size_t refused) { retry_.shrinkBelow(refused); }
  // An envelope of the round was settled: `leftCache` as `CachedRetry::settled`.
  void settled(bool leftCache);
  // A write of cached batches failed: they stay in the cache; the round tries again after a
  // growing pause, on a new connection, until its attempts are spent.
  void writeFailed(const DeliveryLedger::Message& m, const Error& err);
  // The connection ended under the running round: it tries again on a new one.
  void connectionLost(const Error& err);

 private:
  Duration period() const;
  void schedule(SteadyTime last);
  void tick();
  void beginRound();
  void attemptFailed();
  void resume();

  SenderContext& ctx_;
  CachedRetry retry_;
  std::unique_ptr<Alarm> waitAlarm_;   // the round's pauses
  std::unique_ptr<Alarm> retryAlarm_;  // the ticks
};

}  // namespace halvern
