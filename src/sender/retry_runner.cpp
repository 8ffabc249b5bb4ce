/*
 * Runs the cached retry. A tick on the period grid starts a round over the cached batches that are
 * not in flight, makes sure the link is up and pumps. Each pump reaches `writeNext`, which encodes
 * the round's next envelope, splits a single oversized batch in the cache or drops a single series
 * the gateway refused, and writes at most one message. A failed write or lost connection counts an
 * attempt and sets a pause; when the pause ends, `resume` dials again and pumps. `settled` reports
 * a round that succeeded.
 */
#include "sender/retry_runner.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <span>
#include <utility>

#include "common/schedule.h"
#include "sender/connection_lifecycle.h"
#include "sender/fresh_batches.h"
#include "sender/gateway_link.h"
#include "sender/message_exchange.h"
#include "wire/wire_format.h"

namespace halvern {

namespace {

using Kind = DeliveryLedger::Kind;
using Message = DeliveryLedger::Message;

}  // namespace

// ---- ticks and rounds ----

void RetryRunner::start() {
  const Duration p = period();
  const Duration phase = std::min(ctx_.opts.retryPhase, p);
  // The first tick one period from now, or at the process's phase within the period.
  const SteadyTime now = ctx_.clock.now();
  // `schedule` takes the last tick, so this passes one period before the wanted first tick. With a
  // 10 s phase in a 60 s period, that is now-50 s and the first tick comes at now+10 s. The phase
  // is clamped so this never lies after now.
  schedule(phase > Duration::zero() ? now + phase - p : now);
}

// Dropping both alarms ends ticks and pauses; the abandoned round leaves its batches in the cache.
void RetryRunner::stop() {
  waitAlarm_.reset();
  retryAlarm_.reset();
  retry_.abandon();
}

Duration RetryRunner::period() const {
  // The 1 ms floor keeps a zero period from scheduling ticks without end.
  return std::max<Duration>(
      ctx_.opts.retryPeriod > Duration::zero() ? ctx_.opts.retryPeriod : ctx_.opts.retryInterval,
      std::chrono::milliseconds(1));
}

void RetryRunner::schedule(SteadyTime last) {
  const SteadyTime due = nextTick(last, ctx_.clock.now(), period());
  // Each tick is rescheduled from its own due time, not from when it ran, so a late tick does not
  // shift the grid. Once stopped, the chain ends.
  retryAlarm_ = ctx_.clock.at(ctx_.loop, due, [this, due] {
    if (ctx_.stopped) return;
    tick();
    schedule(due);
  });
}

void RetryRunner::tick() {
  const std::size_t size = ctx_.cache->size();
  if (size == 0) return;
  ctx_.log.debug("Retrying cached metrics via WebSocket", {{"cache_size", size}});
  beginRound();
}

void RetryRunner::beginRound() {
  if (retry_.active()) return;  // the last one is still under way
  Result<CachedSeries> cached = ctx_.cache->get();
  if (!cached) {
    ctx_.log.error("Failed to get cached metrics", {{"error", cached.error()}});
    return;
  }
  // Batches written and not yet answered are not sent again meanwhile.
  const auto inFlight = ctx_.exchange.ledger().cachedInFlight();
  std::deque<CachedRetry::Batch> line;
  std::size_t count = 0;
  for (auto& b : cached->batches) {
    // Empty batches would only make empty envelopes.
    if (inFlight.contains(b.get()) || b->empty()) continue;
    count += b->size();
    line.push_back(std::move(b));
  }
  // All cached batches in flight or empty: no round begins.
  if (count == 0) return;
  ctx_.log.info("Retrying to send cached metrics via WebSocket", {{"count", count}});
  retry_.begin(std::move(line));
  ctx_.link.ensure([this](const GatewayLink::Outcome& outcome) {
    if (ctx_.stopped) return;
    if (outcome.waiting) {
      ctx_.logWaiting();
      retry_.abandon();
    } else if (outcome.connectError) {
      ctx_.outage.error("Failed to reconnect for cached metrics",
                        {{"error", outcome.connectError}});
      retry_.abandon();
    } else if (outcome.authError) {
      ctx_.outage.error("Failed to authenticate after reconnection",
                        {{"error", outcome.authError}});
      retry_.abandon();
    }
    // Pumped on every outcome, so new batches still go out after a failed dial.
    ctx_.pump();
  });
}

void RetryRunner::settled(bool leftCache) {
  // `CachedRetry` decides whether the round ended, from `leftCache` and the cached series still
  // unanswered.
  if (retry_.settled(leftCache, ctx_.exchange.ledger().cachedOutstanding()) ==
      CachedRetry::End::Succeeded) {
    ctx_.log.info("Successfully sent cached metrics via WebSocket");
  }
}

// ---- envelopes ----

void RetryRunner::writeNext() {
  // Each pass writes one envelope and returns, or splits or drops and moves on to the next.
  while (retry_.ready()) {
    // Stays an error if `takeEnvelope` never tries a candidate, and the write then counts as
    // failed.
    Result<wire::EncodedEnvelope> envelope = Error::make("nothing encoded");
    std::vector<std::span<const TimeSeries>> parts;
    std::vector<CachedRetry::Batch> batches =
        retry_.takeEnvelope([&](std::span<const CachedRetry::Batch> candidate) {
          parts.clear();
          for (const auto& b : candidate) parts.emplace_back(*b);
          envelope = ctx_.exchange.encoder().encode(parts);
          return envelope && envelope->json.size() > retry_.envelopeBytes();
        });
    Message m{Kind::Cached, nullptr, std::move(batches)};
    if (!envelope) {
      writeFailed(m, envelope.error());
      return;
    }
    const std::size_t bytes = envelope->json.size();
    const std::size_t series = m.series();
    // Only a lone batch of several series over either bound is split; one series cannot be cut.
    if (m.cached.size() == 1 && series > 1 &&
        (series > ctx_.opts.maxEnvelopeSeries || bytes > retry_.envelopeBytes())) {
      const CachedRetry::Batch& only = m.cached.front();
      std::vector<MetricBatch> pieces =
          cutInto(MetricBatch(*only),
                  piecesFor(series, bytes, ctx_.opts.maxEnvelopeSeries, retry_.envelopeBytes()));
      ctx_.log.debug("Splitting a batch to fit the envelope bounds",
                     {{"count", series}, {"pieces", pieces.size()}});
      std::vector<CachedRetry::Batch> held = ctx_.cache->replace(only, std::move(pieces));
      retry_.requeue(held);
      // An empty `held` means the batch had already left the cache, so this envelope is settled as
      // gone.
      if (held.empty()) settled(true);  // it left the cache meanwhile
      continue;
    }
    // `refusedBytes()` starts at the largest size_t, so nothing is dropped here before the gateway
    // refuses a size. Example: after a 200 KB refusal, a one-series envelope of 250 KB is dropped.
    if (series == 1 && bytes >= ctx_.exchange.refusedBytes()) {
      ctx_.exchange.dropTooLarge(1, bytes);
      ctx_.removeFromCache(m.cached);
      settled(true);
      continue;
    }
    ctx_.log.debug("Sending metrics via WebSocket",
                   {{"type", "metrics"}, {"metrics", series}, {"size", envelope->compressedSize}});
    ctx_.exchange.write(envelope->json, std::move(m));
    // One write at a time: the next pump continues the round.
    return;
  }
}

// ---- failed attempts ----

void RetryRunner::writeFailed(const Message& m, const Error& err) {
  // Below the size taken for a refusal, a failed write of several series may still be one (a
  // gateway with a small message limit): smaller cached envelopes cost nothing to try.
  if (m.series() > 1 && m.bytes > 0 && m.bytes < kSeeminglyRefusedBytes) {
    retry_.shrinkBelow(m.bytes);
  }
  // An abandoned round counts no attempt; its batches stay in the cache.
  if (!retry_.active()) return;
  // Unanswered envelopes of the round were written before this one: dropping the connection
  // puts them in line ahead of it.
  retry_.requeue(m.cached);
  // The next attempt gets a new connection.
  ctx_.lifecycle.dropLink(true);
  ctx_.outage.warn("Failed to send metrics via WebSocket, retrying",
                   {{"attempt", retry_.attempt()}, {"error", err}});
  attemptFailed();
}

void RetryRunner::connectionLost(const Error& err) {
  // A paused round is between attempts, so a loss then counts no attempt.
  if (!retry_.active() || retry_.paused()) return;
  ctx_.outage.warn("Failed to send metrics via WebSocket, retrying",
                   {{"attempt", retry_.attempt()}, {"error", err}});
  attemptFailed();
}

void RetryRunner::attemptFailed() {
  const CachedRetry::AfterFailure after = retry_.attemptFailed();
  // No wait means the attempts are spent. This is logged through `repeat`, not `outage`.
  if (!after.wait) {
    // The cache keeps everything; the next tick tries again.
    ctx_.repeat.error("Failed to send cached metrics after max retry attempts - agent will stop",
                      {{"max_retry_attempts", ctx_.opts.maxRetries},
                       {"retry_interval", ctx_.opts.retryInterval},
                       {"cache_size", ctx_.cache->size()},
                       {"metrics_count", after.seriesLeft},
                       {"action", "retrying_next_tick"}});
    return;
  }
  // The alarm belongs to this runner: it never fires once the runner is gone.
  waitAlarm_ = ctx_.clock.at(ctx_.loop, ctx_.clock.now() + *after.wait, [this] {
    if (!ctx_.stopped) resume();
  });
}

void RetryRunner::resume() {
  if (!retry_.active()) return;
  ctx_.link.ensure([this](const GatewayLink::Outcome& outcome) {
    // Checked again because the round may have been abandoned while the link was dialing.
    if (ctx_.stopped || !retry_.active()) return;
    retry_.resume();
    if (outcome.waiting) {
      ctx_.logWaiting();
      // A failed dial after the pause counts as another failed attempt, so the next pause is
      // longer until the attempts run out.
      attemptFailed();
      return;
    }
    if (outcome.connectError || outcome.authError) {
      ctx_.outage.error(
          "Failed to reconnect",
          {{"error", outcome.connectError ? outcome.connectError : outcome.authError}});
      ctx_.outage.warn(
          "Failed to send metrics via WebSocket, retrying",
          {{"attempt", retry_.attempt()}, {"error", Error::make("WebSocket not connected")}});
      attemptFailed();
      return;
    }
    ctx_.pump();
  });
}

}  // namespace halvern
