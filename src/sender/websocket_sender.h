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
#include "sender/sender_options.h"

namespace halvern {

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
