// What the manager needs of any collector.
#pragma once

#include <memory>

#include "common/bounded_queue.h"
#include "common/metric_types.h"

namespace halvern {

using BatchQueue = BoundedQueue<MetricBatch>;

class CollectorInterface {
 public:
  virtual ~CollectorInterface() = default;
  // The collector's own queue: where its batches go while no sink is set.
  virtual std::shared_ptr<BatchQueue> GetMetricsChannel() = 0;
  virtual void Start() = 0;
  // Only signals; never waits for a collection.
  virtual void Stop() = 0;
};

}  // namespace halvern
