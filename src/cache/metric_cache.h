// The cache of batches that the sender could not deliver.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/metric_types.h"
#include "common/result.h"

namespace halvern {

// What get hands out: the cached batches themselves (shared, not copied), oldest first.
// removeSent recognises them by identity, so a batch added after the get is never removed.
struct CachedSeries {
  std::vector<std::shared_ptr<const MetricBatch>> batches;

  std::size_t seriesCount() const {
    std::size_t n = 0;
    for (const auto& b : batches) n += b->size();
    return n;
  }
  bool empty() const { return seriesCount() == 0; }
};

// Keeps a batch that is on its way to the gateway in the disk mirror for as long as it lives, so
// that a process killed before the gateway confirmed the batch sends it again at its next start.
// The batch's pieces share it; it goes with the last of them (once delivered, dropped, or added
// to the cache).
class MirrorHold {
 public:
  virtual ~MirrorHold() = default;
};

class MetricCache {
 public:
  virtual ~MetricCache() = default;
  virtual void add(MetricBatch batch) = 0;
  virtual void clear() = 0;
  virtual Result<CachedSeries> get() = 0;
  virtual void removeSent(const CachedSeries& sent) = 0;
  // Puts `pieces` (the series of `batch`, split) where `batch` is held, in its place and with its
  // time; returns them as now held. Empty when `batch` is no longer held: the pieces are dropped.
  virtual std::vector<std::shared_ptr<const MetricBatch>> replace(
      const std::shared_ptr<const MetricBatch>& batch, std::vector<MetricBatch> pieces) = 0;
  // A hold for a copy of `batch` in the mirror; null when the cache keeps no mirror. The batch
  // is not in the cache: get, size and the cap do not see it.
  virtual std::shared_ptr<MirrorHold> holdUntilConfirmed(const MetricBatch& /*batch*/) {
    return nullptr;
  }
  // Number of batches held (not series).
  virtual std::size_t size() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
};

}  // namespace halvern
