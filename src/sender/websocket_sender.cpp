#include "sender/websocket_sender.h"

#include <memory>
#include <optional>
#include <utility>

#include "sender/connection_lifecycle.h"
#include "sender/fresh_batches.h"
#include "sender/gateway_link.h"
#include "sender/message_exchange.h"
#include "sender/retry_runner.h"
#include "sender/sender_context.h"
#include "sender/startup_attempts.h"
#include "wire/wire_format.h"

namespace halvern {

// The sender on the loop: its parts and the pump that decides what is written next. The
// producer side (FreshBatches) holds new batches; the message exchange writes envelopes and
// settles them by the gateway's replies; the connection lifecycle dials, authenticates and
// handles a lost connection; the retry runner sends the cache again. The parts reach one another
// and the pump through the shared context, and call one another only through their public
// interfaces. Every callback of the transport and every alarm belongs to a part and never runs
// once the core is gone.
class WebSocketSender::Core {
 public:
  using StartResult = StartupAttempts::Result;

  Core(SenderOptions options, Logger& logger, MetricCache* cache,
       std::shared_ptr<const AuthData> authData, EventLoop& loop,
       std::unique_ptr<GatewayDialer> dialer, AgentStats* stats)
      : ctx_(std::move(options), logger, cache, loop, stats,
             {link_, fresh_, lifecycle_, exchange_, retry_}, [this] { pump(); }),
        link_(ctx_.opts.url, std::move(authData), logger,
              dialer ? std::move(dialer)
                     : NewWebSocketDialer(loop,
                                          DialerOptions{ctx_.opts.timeout, ctx_.opts.tls,
                                                        ctx_.opts.maxReplyBytes, ctx_.opts.proxy}),
              ctx_.clock, ctx_.stats, ctx_.opts.random, ctx_.opts.reconnectJitter, linkHandlers()),
        fresh_(logger, ctx_.opts.maxEnvelopeSeries, ctx_.opts.maxEnvelopeBytes),
        lifecycle_(ctx_),
        exchange_(ctx_),
        retry_(ctx_) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  int addProducer(std::size_t capacity) { return fresh_.addProducer(capacity); }

  bool sendMetrics(int producer, MetricBatch& batch) {
    const std::size_t count = batch.size();
    ctx_.log.debug("Received metrics for WebSocket sending", {{"count", count}});
    if (ctx_.stopped || !fresh_.offer(producer, batch, ctx_.cache)) {
      ctx_.stats.dropped(DropReason::QueueFull, count);
      return false;
    }
    ctx_.log.debug("Queued metrics for WebSocket sending", {{"count", count}});
    pump();
    return true;
  }

  void beginStart(std::shared_ptr<LoopPromise<StartResult>> done) {
    lifecycle_.beginStart(
        [done = std::move(done)](StartResult result) { done->complete(std::move(result)); });
  }

  void run() {
    if (ctx_.stopped) return;
    ctx_.started = true;
    if (ctx_.cache != nullptr) retry_.start();
    pump();
  }

  void stopNow() {
    if (ctx_.stopped) return;
    ctx_.log.info("Stopping WebSocket sender");
    ctx_.stopped = true;
    lifecycle_.stopStart();
    retry_.stop();
    lifecycle_.dropLink(/*byUs=*/true);
    // What was still to be written is not lost with the sender: the next one (after a reload) or
    // the next start (with the disk backup) sends it.
    fresh_.cacheAll(ctx_.cache);
  }

  bool connected() const { return ctx_.stats.connected.load(); }

 private:
  GatewayLink::Handlers linkHandlers() {
    return {[this] { lifecycle_.linkUp(); }, [this](std::string_view m) { exchange_.onReply(m); },
            [this](const ConnectionEnd& end) { lifecycle_.onEnd(end); }};
  }

  // Writes what is due: new batches first, then the cached retry's envelopes; one write at a
  // time.
  void pump() {
    if (!ctx_.started || ctx_.stopped || exchange_.busy()) return;
    if (link_.up()) {
      if (fresh_.waiting()) {
        if (exchange_.ledger().unansweredSeries() < ctx_.opts.maxUnansweredSeries) {
          writeFresh();
          return;
        }
        // The gateway is far behind: new batches wait in the cache rather than in memory.
        fresh_.cacheAll(ctx_.cache);
      }
      if (retry_.ready()) retry_.writeNext();
      return;
    }
    if (!fresh_.waiting() || link_.dialing()) return;
    lifecycle_.reconnect();
  }

  // A new batch is written as one envelope when it fits the bounds, else in pieces by series.
  void writeFresh() {
    FreshBatches::Next next = fresh_.next(exchange_.encoder());
    if (!next.envelope) {
      ctx_.repeat.error("Failed to send metrics via WebSocket", {{"error", next.envelope.error()}});
      ctx_.cacheBatch(std::move(*next.batch));
      pump();
      return;
    }
    const std::size_t bytes = next.envelope->json.size();
    if (bytes >= exchange_.refusedBytes()) {
      exchange_.dropTooLarge(next.batch->size(), bytes);
      pump();
      return;
    }
    ctx_.log.debug("Sending metrics via WebSocket", {{"type", "metrics"},
                                                     {"metrics", next.batch->size()},
                                                     {"size", next.envelope->compressedSize}});
    exchange_.write(
        next.envelope->json,
        {DeliveryLedger::Kind::Fresh, std::move(next.batch), {}, 0, std::move(next.hold)});
  }

  SenderContext ctx_;
  // The parts after the link: they go before it, and none of their callbacks runs afterwards.
  GatewayLink link_;
  FreshBatches fresh_;
  ConnectionLifecycle lifecycle_;
  MessageExchange exchange_;
  RetryRunner retry_;
};

// ---- the handle ----

WebSocketSender::WebSocketSender(SenderOptions options, Logger& logger, MetricCache* cache,
                                 std::shared_ptr<const AuthData> authData, EventLoop& loop,
                                 std::unique_ptr<GatewayDialer> dialer, AgentStats* stats)
    : core_(std::make_shared<Core>(std::move(options), logger, cache, std::move(authData), loop,
                                   std::move(dialer), stats)),
      log_(logger),
      loop_(loop) {}

WebSocketSender::~WebSocketSender() {
  // The core's alarms and connection belong to the loop: stop and release them there.
  loop_.call([this] {
    core_->stopNow();
    core_.reset();
  });
}

int WebSocketSender::addProducer(std::size_t capacity) { return core_->addProducer(capacity); }

bool WebSocketSender::sendMetrics(int producer, MetricBatch& batch) {
  return core_->sendMetrics(producer, batch);
}

bool WebSocketSender::start(const std::stop_token& cancel) {
  log_.info("Starting WebSocket sender");
  auto done = std::make_shared<LoopPromise<Core::StartResult>>();
  loop_.post([core = core_, done] { core->beginStart(done); });
  std::optional<Core::StartResult> result = done->wait(cancel);
  if (!result || result->stopped) return false;
  if (result->error) {
    if (result->firstConnectionFailed) {
      log_.warn("WebSocket connection failed, starting in cache mode", {{"error", result->error}});
    } else {
      log_.fatal("Failed to authenticate with WebSocket gateway after all retry attempts",
                 {{"error", result->error}});
    }
  }
  loop_.post([core = core_] { core->run(); });
  return true;
}

void WebSocketSender::stop() {
  loop_.post([core = core_] { core->stopNow(); });
}

void WebSocketSender::stopNow() { core_->stopNow(); }

bool WebSocketSender::isConnected() const { return core_->connected(); }

}  // namespace halvern
