/*
 * Keeps at most one Round at a time: begin() fills its line, takeEnvelope() and requeue() drain
 * and refill it, and attemptFailed() and resume() set and clear its pause. settled() or a spent
 * attemptFailed() ends the round. takeEnvelope() and attemptFailed() dereference round_, so they
 * need an active round.
 */
#include "sender/cached_retry.h"

#include <algorithm>

namespace halvern {

std::vector<CachedRetry::Batch> CachedRetry::takeEnvelope(
    const std::function<bool(std::span<const Batch>)>& tooBig) {
  std::deque<Batch>& line = round_->line;
  std::size_t count = 0;
  std::size_t series = 0;
  // The first batch is always taken: with a limit of 100 and sizes 60, 30, 20, two batches go (90
  // series).
  while (count < line.size() &&
         (count == 0 || series + line[count]->size() <= opts_.maxEnvelopeSeries)) {
    series += line[count]->size();
    ++count;
  }
  std::vector<Batch> taken(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(count));
  while (tooBig(taken) && taken.size() > 1) {
    // Halving rounds up, so 5 batches become 3, then 2, then 1; at 1 it stops even if tooBig still
    // holds.
    taken.resize((taken.size() + 1) / 2);
  }
  line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(taken.size()));
  return taken;
}

std::size_t CachedRetry::halvedBelow(std::size_t bound, std::size_t refused) {
  do {
    bound = std::max<std::size_t>(bound / 2, kMinEnvelopeBytes);
  } while (bound >= refused && bound > kMinEnvelopeBytes);
  return bound;
}

void CachedRetry::requeue(const std::vector<Batch>& batches) {
  if (round_) round_->line.insert(round_->line.begin(), batches.begin(), batches.end());
}

CachedRetry::End CachedRetry::settled(bool leftCache, std::size_t outstanding) {
  if (!round_) return End::Running;
  if (!leftCache) round_->failed = true;
  if (outstanding > 0 || !round_->line.empty() || round_->paused) return End::Running;
  const bool failed = round_->failed;
  round_.reset();
  return failed ? End::Failed : End::Succeeded;
}

CachedRetry::AfterFailure CachedRetry::attemptFailed() {
  Round& round = *round_;
  if (round.attempt >= std::max(1, opts_.maxRetries)) {
    AfterFailure spent;
    for (const auto& b : round.line) spent.seriesLeft += b->size();
    round_.reset();
    return spent;
  }
  // With a 1 s unit, the waits run 1 s, 2 s, … until attempt reaches max(1, maxRetries).
  const Duration wait = round.attempt * opts_.backoffUnit;
  ++round.attempt;
  round.paused = true;
  return {wait, 0};
}

void CachedRetry::resume() {
  if (round_) round_->paused = false;
}

}  // namespace halvern
