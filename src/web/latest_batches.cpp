/*
 * Keeps each collector's latest batch in one map behind a single mutex. record, keepOnly and
 * snapshot lock it only while they touch the map.
 */
#include "web/latest_batches.h"

#include <algorithm>

namespace halvern {

void LatestBatches::record(std::string_view collector, const MetricBatch& batch) {
  MetricBatch copy = batch;  // copied outside the lock
  std::lock_guard lock(mu_);
  auto it = batches_.find(collector);
  if (it == batches_.end()) {
    batches_.emplace(std::string(collector), std::move(copy));
  } else {
    // The swap moves the old batch into copy. copy was declared before the lock, so it is
    // destroyed after the lock is released.
    it->second.swap(copy);
  }
}

void LatestBatches::keepOnly(std::span<const std::string> collectors) {
  std::lock_guard lock(mu_);
  std::erase_if(batches_, [&](const auto& entry) {
    // This is a linear search for each entry, so the cost is map size times list size.
    return std::find(collectors.begin(), collectors.end(), entry.first) == collectors.end();
  });
}

MetricBatch LatestBatches::snapshot() const {
  std::lock_guard lock(mu_);
  std::size_t total = 0;
  for (const auto& [name, batch] : batches_) total += batch.size();
  MetricBatch all;
  // Reserving the summed size means the inserts below never reallocate.
  all.reserve(total);
  for (const auto& [name, batch] : batches_) all.insert(all.end(), batch.begin(), batch.end());
  return all;
}

}  // namespace halvern
