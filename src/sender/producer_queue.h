// The batches handed to the sender and not yet written, oldest first, with one bound per
// producer (a collector): a producer that reaches its bound has its next batch refused, and the
// others are not held up by it. Plain data, on the loop.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

#include "common/metric_types.h"

namespace halvern {

class ProducerQueue {
 public:
  // A producer and how many of its batches may wait; returns its number.
  int addProducer(std::size_t capacity) {
    producers_.push_back({capacity, 0});
    return static_cast<int>(producers_.size() - 1);
  }
  // Takes the batch (moving from it), or refuses it when the producer's bound is reached.
  bool offer(int producer, MetricBatch& batch) {
    Producer& p = producers_.at(static_cast<std::size_t>(producer));
    if (p.waiting >= p.capacity) return false;
    ++p.waiting;
    pending_.push_back({producer, std::move(batch)});
    return true;
  }
  bool empty() const { return pending_.empty(); }
  // The oldest batch; the queue must not be empty.
  MetricBatch pop() {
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
    MetricBatch batch;
  };
  std::vector<Producer> producers_;
  std::deque<Pending> pending_;
};

}  // namespace halvern
