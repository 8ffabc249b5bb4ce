// What the manager and the forwarding need of any collector.
#pragma once

#include <memory>

#include "common/bounded_queue.h"
#include "common/metric_types.h"

namespace halvern {

using BatchQueue = BoundedQueue<MetricBatch>;

class CollectorInterface {
 public:
  virtual ~CollectorInterface() = default;
  // The collector's queue. Shared because a forwarding task may still drain it after the
  // manager has dropped the collector on a reload.
  virtual std::shared_ptr<BatchQueue> GetMetricsChannel() = 0;
  virtual void Start() = 0;
  // Only signals; never waits for the collector's task.
  virtual void Stop() = 0;
};

}  // namespace halvern
