/*
 * Queues new batches per producer and hands them out so that each one fits the envelope bounds.
 * `offer` stores a batch with its mirror hold. `next` takes split pieces before queued batches,
 * then keeps cutting the batch until it fits the series bound and its encoded size fits the byte
 * bound. Every piece carries the original batch's hold.
 */
#include "sender/fresh_batches.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "sender/cached_retry.h"

namespace halvern {

std::vector<MetricBatch> cutInto(MetricBatch batch, std::size_t parts) {
  const std::size_t n = batch.size();
  // Capping parts at n keeps every piece non-empty; an empty batch yields one empty piece.
  parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(n, 1));
  std::vector<MetricBatch> out;
  out.reserve(parts);
  std::size_t begin = 0;
  for (std::size_t i = 1; i <= parts; ++i) {
    // Integer division spreads the remainder across the pieces: n=7, parts=3 gives ends 2, 4, 7,
    // so pieces of 2, 2 and 3.
    const std::size_t end = n * i / parts;
    out.emplace_back(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(begin)),
                     std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(end)));
    begin = end;
  }
  return out;
}

std::size_t piecesFor(std::size_t series, std::size_t bytes, std::size_t maxSeries,
                      std::size_t maxBytes) {
  // Rounds up: 250 series with a bound of 100 gives 3.
  const std::size_t bySeries = (series + maxSeries - 1) / std::max<std::size_t>(maxSeries, 1);
  // With 250000 bytes and a bound of 100000, this gives 250000/100000+1 = 3 pieces.
  const std::size_t byBytes = bytes > maxBytes ? bytes / std::max<std::size_t>(maxBytes, 1) + 1 : 1;
  return std::min(series, std::max(bySeries, byBytes));
}

bool FreshBatches::offer(int producer, MetricBatch& batch, MetricCache* mirror) {
  // Room is checked before the move, so a refused batch stays with the caller.
  if (!queue_.hasRoom(producer)) return false;
  QueuedBatch queued{std::move(batch), nullptr};
  if (mirror != nullptr) queued.hold = mirror->holdUntilConfirmed(queued.batch);
  return queue_.offer(producer, queued);
}

FreshBatches::Next FreshBatches::next(wire::EnvelopeEncoder& encoder) {
  QueuedBatch taken = take();
  auto batch = std::make_shared<MetricBatch>(std::move(taken.batch));
  for (;;) {
    // The series bound is enforced before encoding, so bytes 0 lets only the series count decide
    // the pieces.
    if (batch->size() > maxSeries_) {
      *batch = split(std::move(*batch), piecesFor(batch->size(), 0, maxSeries_, envelopeBytes_),
                     taken.hold);
      continue;
    }
    Result<wire::EncodedEnvelope> envelope = encoder.encode(*batch);
    // An encoder error, or an oversized single-series batch, is returned unsplit.
    if (envelope && envelope->json.size() > envelopeBytes_ && batch->size() > 1) {
      const std::size_t bytes = envelope->json.size();
      *batch = split(std::move(*batch), piecesFor(batch->size(), bytes, maxSeries_, envelopeBytes_),
                     taken.hold);
      continue;
    }
    return {std::move(batch), std::move(envelope), std::move(taken.hold)};
  }
}

void FreshBatches::cacheAll(MetricCache* cache) {
  while (waiting()) {
    // The batch is in the cache (and its mirror) before its hold goes.
    QueuedBatch queued = take();
    if (cache != nullptr) cache->add(std::move(queued.batch));
  }
}

void FreshBatches::shrinkBelow(std::size_t refused) {
  envelopeBytes_ = CachedRetry::halvedBelow(envelopeBytes_, refused);
}

QueuedBatch FreshBatches::take() {
  if (split_.empty()) return queue_.pop();
  QueuedBatch batch = std::move(split_.front());
  split_.pop_front();
  return batch;
}

MetricBatch FreshBatches::split(MetricBatch batch, std::size_t parts,
                                const std::shared_ptr<MirrorHold>& hold) {
  const std::size_t series = batch.size();
  std::vector<MetricBatch> pieces = cutInto(std::move(batch), parts);
  log_.debug("Splitting a batch to fit the envelope bounds",
             {{"count", series}, {"pieces", pieces.size()}});
  // Pushing from the back keeps the remaining pieces in order ahead of earlier leftovers.
  for (std::size_t i = pieces.size() - 1; i > 0; --i)
    split_.push_front({std::move(pieces[i]), hold});
  return std::move(pieces.front());
}

}  // namespace halvern
