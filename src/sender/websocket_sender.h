// The agent's sender, a unit of work on the scheduler: it sends every batch as one envelope over
// the gateway connection (reconnecting and re-authenticating on demand), matches each reply to
// the message it answers, puts what was not delivered into the metric cache, and periodically
// sends the cache again in bounded envelopes.
//
// Replies come in the order of the messages they answer, the AuthMessage's first; a reply
// without a verdict (not JSON, or neither a status nor a message) answers nothing, but shows
// that the gateway answers. A success
// delivers a batch; a retryable failure (5xx, 429, a message that says the metrics were not
// stored, a connection lost before the reply) puts it back into the cache; 401/403 makes the
// sender reconnect and authenticate again after a growing pause; any other 4xx drops it (it
// would be refused again). A connection that has answered before and leaves a message
// unanswered for the timeout is dead. A gateway that has never answered a metrics message nor
// sent a frame without a verdict (one that does not reply at all) lets unanswered batches count
// as delivered after the timeout instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "cache/metric_cache.h"
#include "common/agent_stats.h"
#include "common/clock.h"
#include "common/duration.h"
#include "common/event_loop.h"
#include "common/logger.h"
#include "common/metric_types.h"
#include "common/schedule.h"
#include "config/auth.h"
#include "sender/gateway_connection.h"
#include "sender/send_failure.h"

namespace halvern {

// The sender's settings; the defaults are the production values, tests shorten the waits.
struct SenderOptions {
  std::string url;
  Duration timeout = std::chrono::seconds(30);  // dial, write and unanswered-reply limit
  int authRetryAttempts = 5;
  Duration retryInterval = std::chrono::seconds(30);  // period of the cached retry
  int maxRetries = 10;                                // write attempts of one cached retry
  std::size_t maxEnvelopeSeries = 10000;              // bounds of one envelope of cached batches
  std::size_t maxEnvelopeBytes = std::size_t{4} << 20;
  // Series written and not yet answered at most; more wait in the cache (the cache's cap).
  std::size_t maxUnansweredSeries = std::size_t{100} << 10;
  // Wait between two start-up authentication attempts.
  Duration authRetryWait = std::chrono::seconds(60);
  // A cached retry waits i times this after its i-th failed write.
  Duration retryBackoffUnit = std::chrono::seconds(1);
  // Period of the cached retry when not zero (tests); else retryInterval.
  Duration retryPeriod = Duration::zero();
  // The first pause after a 401/403 before authenticating again; it doubles up to the retry
  // interval.
  Duration authBackoff = std::chrono::seconds(1);
  // After a lost connection or a failed dial, the next dial waits a random time below this
  // (zero: at once), so that a fleet does not come back to a restarted gateway all at once.
  Duration reconnectJitter = Duration::zero();
  // The first cached retry comes this long after the start (zero: one retry interval), so that a
  // fleet's retries are spread over the interval.
  Duration retryPhase = Duration::zero();
  // Draws from [0, 1) for the jitter; empty: the system's random source.
  RandomUnit random;
  // Time for every wait, deadline and time stamp of the sender; must outlive it.
  Clock* clock = &systemClock();
  // Transport settings for the WebSocket dialer (when none is injected).
  TlsOptions tls;
  std::uint64_t maxReplyBytes = kMaxReplyBytes;
  ProxySettings proxy;
};

class WebSocketSender {
 public:
  // `cache` may be null (the cache is switched off); it must outlive the sender. `dialer` null:
  // the WebSocket transport. `stats` null: figures are kept but nobody reads them.
  WebSocketSender(SenderOptions options, Logger& logger, MetricCache* cache,
                  std::shared_ptr<const AuthData> authData, EventLoop& loop,
                  std::unique_ptr<GatewayDialer> dialer = nullptr, AgentStats* stats = nullptr);
  // Stops the sender if it runs (on the loop, waiting for it when called elsewhere).
  ~WebSocketSender();
  WebSocketSender(const WebSocketSender&) = delete;
  WebSocketSender& operator=(const WebSocketSender&) = delete;

  // A producer of batches (one per collector) and how many of its batches may wait to be
  // written; returns its number. Before start.
  int addProducer(std::size_t capacity);
  // On the loop: takes the batch (moving from it), or refuses it when the producer's bound is
  // reached. Never blocks.
  bool sendMetrics(int producer, MetricBatch& batch);

  // Connects and authenticates with the start-up attempts and waits (an attempt is decided by
  // the gateway's answer to its AuthMessage, or by no refusal within the timeout), then starts
  // sending and the cached retry. Blocks the calling thread (never the loop) until the attempts are
  // over; false when `cancel` was requested first (nothing runs then). Ends the process when the
  // attempts fail other than by a failed first connection.
  bool start(const std::stop_token& cancel = {});
  // Only signals: the sender stops on the loop soon after.
  void stop();
  // On the loop: stops now. Batches written and not yet answered, and those still waiting to
  // be written, go to the cache; the connection is closed.
  void stopNow();

  bool isConnected() const;

 private:
  class Core;
  std::shared_ptr<Core> core_;
  Logger& log_;
  EventLoop& loop_;
};

}  // namespace halvern
