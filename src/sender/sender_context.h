// What the parts of the sender share: its settings, where it logs and counts, its time and loop,
// the metric cache, whether it runs, its pump, and the parts themselves. Owned by the sender's
// core; every part holds it by reference and lives no longer than it. On the loop only.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "cache/metric_cache.h"
#include "common/agent_stats.h"
#include "common/clock.h"
#include "common/event_loop.h"
#include "common/logger.h"
#include "common/metric_types.h"
#include "common/repeat_filter.h"
#include "sender/sender_options.h"

namespace halvern {

class GatewayLink;
class FreshBatches;
class ConnectionLifecycle;
class MessageExchange;
class RetryRunner;

struct SenderContext {
  // The parts of one core. They are built after the context and go before it; each calls the
  // others only through their public interface.
  struct Parts {
    GatewayLink& link;
    FreshBatches& fresh;
    ConnectionLifecycle& lifecycle;
    MessageExchange& exchange;
    RetryRunner& retry;
  };

  // `cache` may be null (the cache is switched off); `agentStats` null: the context keeps its own
  // figures. `pumpFn` writes what is due now (see `pump`).
  SenderContext(SenderOptions options, Logger& logger, MetricCache* metricCache,
                EventLoop& eventLoop, AgentStats* agentStats, const Parts& parts,
                std::function<void()> pumpFn)
      : opts(std::move(options)),
        log(logger),
        cache(metricCache),
        loop(eventLoop),
        clock(*opts.clock),
        stats(agentStats != nullptr ? *agentStats : ownStats),
        repeat(logger, opts.retryInterval, [&c = clock] { return c.now(); }),
        outage(
            logger, opts.outageLogEvery.value_or(opts.retryInterval),
            [&c = clock] { return c.now(); }, RepeatFilter::kDefaultMaxKeys,
            RepeatFilter::Scope::Total),
        link(parts.link),
        fresh(parts.fresh),
        lifecycle(parts.lifecycle),
        exchange(parts.exchange),
        retry(parts.retry),
        pump(std::move(pumpFn)) {}
  SenderContext(const SenderContext&) = delete;
  SenderContext& operator=(const SenderContext&) = delete;

  // A new batch that was not delivered goes into the cache (nowhere when there is none).
  void cacheBatch(MetricBatch batch) const {
    if (cache != nullptr) cache->add(std::move(batch));
  }
  // The link waits before it dials again (after a failed dial, a lost connection or a refused
  // login): said once per retry interval, as the wait it is.
  void logWaiting() {
    repeat.log(LogLevel::Info, "Waiting before reconnecting to the gateway", {});
  }
  // Cached batches that were delivered or refused for good leave the cache.
  void removeFromCache(const std::vector<std::shared_ptr<const MetricBatch>>& batches) const {
    if (cache == nullptr) return;
    CachedSeries sent;
    sent.batches = batches;
    cache->removeSent(sent);
  }

  const SenderOptions opts;
  Logger& log;
  MetricCache* const cache;
  EventLoop& loop;
  Clock& clock;
  AgentStats ownStats;
  AgentStats& stats;
  // During an outage the same errors come at every batch and every retry: one line per retry
  // interval says as much.
  RepeatFilter repeat;
  // What an unreachable gateway makes the sender log (failed dials, lost connections, failed
  // writes, abandoned retries): one entry per retry interval in all, the first failure at once,
  // each entry counting in "repeated" those it stands for. The retry-exhaustion entry, which
  // alerts look for, and the entries about the gateway's replies and drops keep `repeat`.
  RepeatFilter outage;
  GatewayLink& link;
  FreshBatches& fresh;
  ConnectionLifecycle& lifecycle;
  MessageExchange& exchange;
  RetryRunner& retry;
  // Writes what is due: new batches first, then the cached retry's envelopes; one write at a
  // time. Every part calls it once an event may have made a write possible.
  const std::function<void()> pump;
  bool started = false;  // sending began (after the start-up attempts)
  bool stopped = false;  // for good: nothing is written, dialed or scheduled any more
};

}  // namespace halvern
