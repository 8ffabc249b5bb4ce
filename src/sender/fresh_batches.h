// The producer side of the sender: new batches handed over by the collectors and not yet
// written, and the pieces of a batch too large for one envelope. A batch goes out as one
// envelope when it fits the bounds (series and bytes), else in pieces of consecutive series,
// which go out next, before any other batch. No I/O: the caller encodes with its encoder and
// writes; only the split is logged.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "cache/metric_cache.h"
#include "common/logger.h"
#include "common/metric_types.h"
#include "common/result.h"
#include "sender/producer_queue.h"
#include "wire/wire_format.h"

namespace halvern {

// `batch` cut into `parts` runs of consecutive series, as even as can be (each with one at least).
std::vector<MetricBatch> cutInto(MetricBatch batch, std::size_t parts);
// How many pieces bring a batch of `series` series whose envelope takes `bytes` within the
// bounds, the series being of about equal size.
std::size_t piecesFor(std::size_t series, std::size_t bytes, std::size_t maxSeries,
                      std::size_t maxBytes);

class FreshBatches {
 public:
  FreshBatches(Logger& log, std::size_t maxEnvelopeSeries, std::size_t maxEnvelopeBytes)
      : log_(log), maxSeries_(maxEnvelopeSeries), envelopeBytes_(maxEnvelopeBytes) {}

  // A producer and how many of its batches may wait; returns its number.
  int addProducer(std::size_t capacity) { return queue_.addProducer(capacity); }
  // Takes the batch (moving from it), or refuses it when the producer's bound is reached. A
  // taken batch is held in `mirror`'s disk mirror (when it keeps one) until it is settled.
  bool offer(int producer, MetricBatch& batch, MetricCache* mirror);
  bool waiting() const { return !split_.empty() || !queue_.empty(); }

  // The next batch and its envelope, encoded with `encoder` (valid until its next call): the
  // oldest waiting batch, or a piece of it that fits the bounds (a batch of one series is never
  // split). The envelope is an error when the encoder failed. There must be a batch waiting.
  struct Next {
    std::shared_ptr<MetricBatch> batch;
    Result<wire::EncodedEnvelope> envelope;
    std::shared_ptr<MirrorHold> hold;  // shared by every piece of the batch
  };
  Next next(wire::EnvelopeEncoder& encoder);

  // Every waiting batch goes into `cache`, oldest first (nowhere when it is null).
  void cacheAll(MetricCache* cache);

  // The gateway refused a message of `refused` bytes: envelopes of new batches get smaller.
  void shrinkBelow(std::size_t refused);

 private:
  QueuedBatch take();
  // The first of `parts` pieces of `batch`; the others are taken next, before any other batch.
  MetricBatch split(MetricBatch batch, std::size_t parts, const std::shared_ptr<MirrorHold>& hold);

  Logger& log_;
  const std::size_t maxSeries_;
  // New batches whose envelope exceeds this are split; lowered when the gateway refuses a size.
  std::size_t envelopeBytes_;
  ProducerQueue queue_;
  // Pieces of a new batch too large for one envelope: taken next, before any other batch.
  std::deque<QueuedBatch> split_;
};

}  // namespace halvern
