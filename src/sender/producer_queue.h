// The batches handed to the sender and not yet written, oldest first, with one bound per
// producer (a collector): a producer that reaches its bound has its next batch refused, and the
// others are not held up by it. Plain data, on the loop.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "cache/metric_cache.h"
#include "common/metric_types.h"

namespace halvern {

// A new batch and what keeps it in the disk mirror until it is settled (null without a mirror).
struct QueuedBatch {
  MetricBatch batch;
  std::shared_ptr<MirrorHold> hold;
};

class ProducerQueue {
 public:
  // A producer and how many of its batches may wait; returns its number.
  int addProducer(std::size_t capacity) {
    producers_.push_back({capacity, 0});
    return static_cast<int>(producers_.size() - 1);
  }
  // Whether the producer's next batch would be taken.
  bool hasRoom(int producer) const {
    const Producer& p = producers_.at(static_cast<std::size_t>(producer));
    return p.waiting < p.capacity;
  }
  // Takes the batch (moving from it), or refuses it when the producer's bound is reached.
  bool offer(int producer, QueuedBatch& batch) {
    if (!hasRoom(producer)) return false;
    ++producers_[static_cast<std::size_t>(producer)].waiting;
    pending_.push_back({producer, std::move(batch)});
    return true;
  }
  bool empty() const { return pending_.empty(); }
  // The oldest batch; the queue must not be empty.
  QueuedBatch pop() {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    --producers_[static_cast<std::size_t>(p.producer)].waiting;
    return std::move(p.batch);
  }

 private:
  struct Producer {
    std::size_t capacity;
    std::size_t waiting;
  };
  struct Pending {
    int producer;
    QueuedBatch batch;
  };
  std::vector<Producer> producers_;
  std::deque<Pending> pending_;
};

}  // namespace halvern
