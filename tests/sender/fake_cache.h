// A metric cache for sender tests: keeps every batch, oldest first, with a wait for its size.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "cache/metric_cache.h"

namespace halvern::test {

// All state is guarded by mu_, and each add, removal or replacement notifies cv_ so that
// waitForSize wakes up. Batches are held by shared_ptr, and removeSent and replace find them by
// pointer identity, not by content.
class FakeCache : public MetricCache {
 public:
  void add(MetricBatch batch) override {
    {
      std::lock_guard lock(mu_);
      batches_.push_back(std::make_shared<const MetricBatch>(std::move(batch)));
    }
    cv_.notify_all();
  }
  void clear() override {
    std::lock_guard lock(mu_);
    batches_.clear();
  }
  // Copies the pointers; the batches themselves are shared, not duplicated.
  Result<CachedSeries> get() override {
    std::lock_guard lock(mu_);
    return CachedSeries{batches_};
  }
  // Removes only batches whose pointer appears in sent. A batch with equal content but built
  // separately stays.
  void removeSent(const CachedSeries& sent) override {
    {
      std::lock_guard lock(mu_);
      std::erase_if(batches_, [&](const auto& b) {
        return std::find(sent.batches.begin(), sent.batches.end(), b) != sent.batches.end();
      });
    }
    cv_.notify_all();
  }
  // Puts the pieces in the batch's place, keeping order. If the batch is no longer held, nothing
  // changes and an empty list is returned.
  std::vector<std::shared_ptr<const MetricBatch>> replace(
      const std::shared_ptr<const MetricBatch>& batch, std::vector<MetricBatch> pieces) override {
    std::vector<std::shared_ptr<const MetricBatch>> held;
    {
      std::lock_guard lock(mu_);
      auto it = std::find(batches_.begin(), batches_.end(), batch);
      if (it == batches_.end()) return held;
      for (MetricBatch& p : pieces)
        held.push_back(std::make_shared<const MetricBatch>(std::move(p)));
      it = batches_.erase(it);
      batches_.insert(it, held.begin(), held.end());
    }
    cv_.notify_all();
    return held;
  }
  // With `mirrors` set, hands out holds and records, for each that goes, how many batches the
  // cache held at that moment.
  std::shared_ptr<MirrorHold> holdUntilConfirmed(const MetricBatch&) override {
    if (!mirrors) return nullptr;
    std::lock_guard lock(mu_);
    ++liveHolds_;
    return std::make_shared<Hold>(*this);
  }
  bool mirrors = false;
  std::size_t liveHolds() {
    std::lock_guard lock(mu_);
    return liveHolds_;
  }
  std::vector<std::size_t> cachedWhenReleased() {
    std::lock_guard lock(mu_);
    return cachedWhenReleased_;
  }

  std::size_t size() override {
    std::lock_guard lock(mu_);
    return batches_.size();
  }
  void start() override {}
  void stop() override {}

  // Waits for exactly n batches, not at least n, and returns false after the timeout (10s by
  // default).
  bool waitForSize(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return batches_.size() == n; });
  }
  // Copies each batch's content, so the result does not change when the cache does.
  std::vector<MetricBatch> contents() {
    std::lock_guard lock(mu_);
    std::vector<MetricBatch> out;
    for (const auto& b : batches_) out.push_back(*b);
    return out;
  }

 private:
  // A hold keeps a reference to the cache, so every hold must be destroyed before the cache. Its
  // destructor takes the cache's lock and records batches_.size() at that moment.
  class Hold : public MirrorHold {
   public:
    explicit Hold(FakeCache& cache) : cache_(cache) {}
    ~Hold() override {
      std::lock_guard lock(cache_.mu_);
      --cache_.liveHolds_;
      cache_.cachedWhenReleased_.push_back(cache_.batches_.size());
    }

   private:
    FakeCache& cache_;
  };

  std::size_t liveHolds_ = 0;
  std::vector<std::size_t> cachedWhenReleased_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Oldest first; the shared_ptr is each batch's identity.
  std::vector<std::shared_ptr<const MetricBatch>> batches_;
};

}  // namespace halvern::test
