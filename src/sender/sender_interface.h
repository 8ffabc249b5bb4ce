// What the manager and the forwarding need of the sender.
#pragma once

#include "common/bounded_queue.h"
#include "common/metric_types.h"

namespace halvern {

class SenderInterface {
 public:
  virtual ~SenderInterface() = default;
  virtual BoundedQueue<MetricBatch>& GetMetricsChannel() = 0;
  // Never blocks: a full queue drops the batch with a warning.
  virtual void SendMetrics(MetricBatch batch) = 0;
  // Connects and authenticates (blocking), then starts the sender's tasks. May end the process.
  virtual void Start() = 0;
  // Only signals and closes the connection; never waits for the tasks.
  virtual void Stop() = 0;
};

}  // namespace halvern
