// The cache of batches that the sender could not deliver.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/metric_types.h"
#include "common/result.h"

namespace halvern {

// What Get hands out: the cached batches themselves (shared, not copied), oldest first.
// RemoveSent recognises them by identity, so a batch added after the Get is never removed.
struct CachedSeries {
  std::vector<std::shared_ptr<const MetricBatch>> batches;

  std::size_t seriesCount() const {
    std::size_t n = 0;
    for (const auto& b : batches) n += b->size();
    return n;
  }
  bool empty() const { return seriesCount() == 0; }
};

class MetricCache {
 public:
  virtual ~MetricCache() = default;
  virtual void Add(MetricBatch batch) = 0;
  virtual void Clear() = 0;
  virtual Result<CachedSeries> Get() = 0;
  virtual void RemoveSent(const CachedSeries& sent) = 0;
  // Puts `pieces` (the series of `batch`, split) where `batch` is held, in its place and with its
  // time; returns them as now held. Empty when `batch` is no longer held: the pieces are dropped.
  virtual std::vector<std::shared_ptr<const MetricBatch>> Replace(
      const std::shared_ptr<const MetricBatch>& batch, std::vector<MetricBatch> pieces) = 0;
  // Number of batches held (not series).
  virtual std::size_t Size() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace halvern
