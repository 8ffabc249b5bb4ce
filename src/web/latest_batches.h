// The last batch each collector produced, as the forwarding step handed it to the sender: what a
// scrape serves. Recording copies the batch under a short lock, so a scrape never waits for a
// collection and a collection never waits for a scrape.
#pragma once

#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/metric_types.h"

namespace halvern {

class LatestBatches {
 public:
  // Replaces what `collector` produced last.
  void record(std::string_view collector, const MetricBatch& batch);
  // Forgets every collector not in `collectors` (a reload disabled them).
  void keepOnly(std::span<const std::string> collectors);
  // Every collector's last batch, in collector name order, joined into one.
  MetricBatch snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, MetricBatch, std::less<>> batches_;
};

}  // namespace halvern
