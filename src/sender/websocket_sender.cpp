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
    if (ctx_.stopped || !fresh_.offer(producer, batch)) {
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

  // The alarm belongs to this core: it never fires once the core is gone.
  void waitThen(Duration d, std::function<void()> fn) {
    waitAlarm_ = clock_.at(loop_, clock_.now() + d, [this, fn = std::move(fn)] {
      if (!stopped_) fn();
    });
  }

  // ---- the connection's events ----

  void linkUp() {
    ledger_.authWritten(clock_.now());
    armAnswerTimer();
  }

  void onEnd(const ConnectionEnd& end) {
    repeat_.error("WebSocket read error", {{"error", end.error}});
    dropLink(false, link_.jitter(), /*refusedAsTooBig=*/end.closeCode == 1009);
    if (startup_.awaitingAnswer()) {
      startup_.authLost(
          Error::embed("connection lost before the authentication was answered", end.error));
      return;
    }
    // A cached retry that loses its connection tries again on a new one, as after a failed
    // write.
    if (retry_.active() && !retry_.paused()) {
      repeat_.warn("Failed to send metrics via WebSocket, retrying",
                   {{"attempt", retry_.attempt()}, {"error", end.error}});
      retryAttemptFailed();
    }
    pump();
  }

  // Closes the connection (if any); the next dial waits `wait`. What it left unanswered goes
  // back: new batches into the cache, cached ones (still in it) to the front of the cached
  // retry's line. `refusedAsTooBig`: the gateway closed on a message larger than it accepts.
  void dropLink(bool byUs, Duration wait = Duration::zero(), bool refusedAsTooBig = false) {
    const bool wasUp = link_.up();
    const bool wasWriting = ledger_.writingNow();
    link_.close(wait);
    answerAlarm_.reset();
    std::vector<Message> back = ledger_.linkLost().back;
    if (!back.empty()) {
      if (refusedAsTooBig) {
        // The gateway reads in order and answers what it read, so the refused message is among
        // those left unanswered, and the largest of them is at least as large.
        auto largest =
            std::max_element(back.begin(), back.end(),
                             [](const Message& a, const Message& b) { return a.bytes < b.bytes; });
        if (refusedAsTooLarge(*largest)) back.erase(largest);
      } else if (wasWriting && back.back().bytes >= kSeeminglyRefusedBytes &&
                 refusedAsTooLarge(back.back())) {
        back.pop_back();
      }
    }
    std::size_t batches = 0;
    std::size_t series = 0;
    std::vector<CachedRetry::Batch> cached;
    for (Message& m : back) {
      if (m.kind == Kind::Fresh) {
        ++batches;
        series += m.series();
        cacheBatch(std::move(*m.fresh));
      } else {
        cached.insert(cached.end(), m.cached.begin(), m.cached.end());
      }
    }
    retry_.requeue(cached);
    if (wasUp && batches > 0 && cache_ != nullptr && !byUs) {
      log_.warn("Connection lost, caching the metrics sent just before",
                {{"batches", batches}, {"count", series}});
    }
    log_.info("Disconnected from WebSocket gateway");
  }

  // The gateway refused `m` as larger than it accepts (closed with 1009, or closed while a large
  // message was written, before its close code could be read): messages that large are refused
  // from now on and envelopes get smaller. One series that large is dropped, since it would be
  // refused again and again and hold up everything behind it; true then.
  bool refusedAsTooLarge(const Message& m) {
    if (m.bytes == 0) return false;
    refusedBytes_ = std::min(refusedBytes_, m.bytes);
    freshBytes_ = CachedRetry::halvedBelow(freshBytes_, m.bytes);
    retry_.shrinkBelow(m.bytes);
    if (m.series() != 1) return false;
    dropTooLarge(1, m.bytes);
    if (m.kind == Kind::Cached) removeFromCache(m);
    return true;
  }

  void dropTooLarge(std::size_t series, std::size_t bytes) {
    stats_.dropped(DropReason::TooLarge, series);
    repeat_.error("Series larger than the gateway accepts, dropping it",
                  {{"count", series}, {"size", bytes}, {"refused_size", refusedBytes_}});
  }

  void onReply(std::string_view message) {
    const wire::Reply reply = wire::classifyReply(message);
    logReply(log_, repeat_, reply, message);
    const wire::Judgement verdict = wire::judge(reply);
    if (verdict.fate == wire::Fate::None) {
      // Garbage, or a reply that says nothing, answers no message (it must not shift every later
      // answer by one), but it shows that this gateway answers: a message it then leaves without
      // a verdict was not stored, and is never taken for delivered after the timeout.
      stats_.gatewayAnswers.store(true);
      return;
    }
    // A reply that nothing waits for is only logged.
    DeliveryLedger::Outcome out = ledger_.answered(verdict.fate);
    if (!out.answered) return;
    answerAlarm_.reset();
    if (*out.answered == Kind::Auth && startup_.awaitingAnswer()) {
      startAnswered(verdict, reply);
      return;
    }
    if (*out.answered == Kind::Auth) {
      if (verdict.fate == wire::Fate::Deliver) authBackoff_ = opts_.authBackoff;
    } else {
      stats_.gatewayAnswers.store(true);
      settle(out, verdict, reply);
    }
    if (verdict.fate == wire::Fate::Reauthenticate) authRejected();
    armAnswerTimer();
    pump();
  }

  // The start-up's AuthMessage was answered. Only a refusal of the credentials fails the
  // attempt; any other answer shows they were taken (a failure status then concerns the
  // gateway's back end, which the metrics' own replies report).
  void startAnswered(const wire::Judgement& verdict, const wire::Reply& reply) {
    if (verdict.fate != wire::Fate::Reauthenticate) {
      if (verdict.fate == wire::Fate::Deliver) authBackoff_ = opts_.authBackoff;
      armAnswerTimer();
      startup_.authAnswered({});
      return;
    }
    // The start-up's own waits apply, not the back-off: close without one.
    link_.close();
    answerAlarm_.reset();
    ledger_.linkLost();
    std::string why = fmt::format("authentication rejected with status {}", reply.statusCode);
    if (!reply.error.empty()) why += fmt::format(": {}", cutForLog(reply.error));
    startup_.authAnswered(Error::make(std::move(why)));
  }

  // What a verdict settled.
  void settle(DeliveryLedger::Outcome& out, const wire::Judgement& verdict,
              const wire::Reply& reply) {
    for (Message& m : out.delivered) delivered(m);
    for (Message& m : out.dropped) {
      const std::size_t series = m.series();
      stats_.failed(failureOf(verdict.failure));
      stats_.dropped(DropReason::Rejected, series);
      repeat_.error("Gateway refused metrics, dropping them", {{"status_code", reply.statusCode},
                                                               {"error", cutForLog(reply.error)},
                                                               {"count", series}});
      if (m.kind == Kind::Cached) {
        removeFromCache(m);
        roundSettled(true);
      }
    }
    for (Message& m : out.back) {
      stats_.failed(failureOf(verdict.failure));
      if (m.kind == Kind::Fresh) {
        cacheBatch(std::move(*m.fresh));
      } else {
        roundSettled(false);
      }
    }
  }

  void delivered(Message& m) {
    stats_.sentSeries.fetch_add(m.series());
    stats_.lastSendSuccessMs.store(clock_.wallMillis());
    if (m.kind == Kind::Cached) {
      removeFromCache(m);
      roundSettled(true);
    }
  }

  void removeFromCache(const Message& m) {
    if (cache_ == nullptr) return;
    CachedSeries sent;
    sent.batches = m.cached;
    cache_->removeSent(sent);
  }

  // The gateway refused the credentials: this connection carries no more metrics; the next one
  // authenticates again, after a pause that grows up to the retry interval.
  void authRejected() {
    const Duration wait = authBackoff_;
    authBackoff_ =
        std::min<Duration>(authBackoff_ * 2, std::max(opts_.retryInterval, opts_.authBackoff));
    retry_.abandon();
    dropLink(false, wait);
  }

  // ---- unanswered messages ----

  void armAnswerTimer() {
    if (answerAlarm_ || !link_.up()) return;
    const std::optional<SteadyTime> deadline = ledger_.nextDeadline();
    if (!deadline) return;
    answerAlarm_ = clock_.at(loop_, *deadline, [this] { onAnswerDue(); });
  }

  void onAnswerDue() {
    answerAlarm_.reset();
    if (!link_.up()) return;
    const std::size_t unanswered = ledger_.unanswered();
    DeliveryLedger::Outcome out = ledger_.due(clock_.now(), stats_.gatewayAnswers.load());
    // The gateway did not refuse the start-up's credentials within the timeout.
    if (out.authUnanswered && startup_.awaitingAnswer()) startup_.authAnswered({}, false);
    if (out.dead) {
      // This gateway answers; one that stops is dead or stuck, and what it holds is not stored.
      log_.warn("Gateway left a message unanswered, reconnecting",
                {{"timeout", opts_.timeout}, {"unanswered", unanswered}});
      retry_.abandon();
      dropLink(false, link_.jitter());
      pump();
      return;
    }
    for (Message& m : out.delivered) delivered(m);
    armAnswerTimer();
    pump();
  }

  // ---- sending ----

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
  void writeBatch() {
    auto batch = std::make_shared<MetricBatch>(takeFresh());
    for (;;) {
      if (batch->size() > opts_.maxEnvelopeSeries) {
        const std::size_t parts = piecesFor(batch->size(), 0, opts_.maxEnvelopeSeries, freshBytes_);
        *batch = splitFresh(std::move(*batch), parts);
        continue;
      }
      auto envelope = encoder_->encode(*batch);
      if (!envelope) {
        repeat_.error("Failed to send metrics via WebSocket", {{"error", envelope.error()}});
        cacheBatch(std::move(*batch));
        pump();
        return;
      }
      const std::size_t bytes = envelope->json.size();
      if (bytes > freshBytes_ && batch->size() > 1) {
        const std::size_t parts =
            piecesFor(batch->size(), bytes, opts_.maxEnvelopeSeries, freshBytes_);
        *batch = splitFresh(std::move(*batch), parts);
        continue;
      }
      if (bytes >= refusedBytes_) {
        dropTooLarge(batch->size(), bytes);
        pump();
        return;
      }
      log_.debug(
          "Sending metrics via WebSocket",
          {{"type", "metrics"}, {"metrics", batch->size()}, {"size", envelope->compressedSize}});
      write(envelope->json, {Kind::Fresh, std::move(batch), {}});
      return;
    }
  }

  // The first of `parts` pieces of `batch`; the others are written next, before any other batch.
  MetricBatch splitFresh(MetricBatch batch, std::size_t parts) {
    const std::size_t series = batch.size();
    std::vector<MetricBatch> pieces = cutInto(std::move(batch), parts);
    log_.debug("Splitting a batch to fit the envelope bounds",
               {{"count", series}, {"pieces", pieces.size()}});
    for (std::size_t i = pieces.size() - 1; i > 0; --i) split_.push_front(std::move(pieces[i]));
    return std::move(pieces.front());
  }

  // The cached retry's next envelope. A cached batch too large for one envelope is split in the
  // cache, and its pieces are sent in its place.
  void writeCachedEnvelope() {
    while (retry_.ready()) {
      Result<wire::EncodedEnvelope> envelope = Error::make("nothing encoded");
      std::vector<std::span<const TimeSeries>> parts;
      std::vector<CachedRetry::Batch> batches =
          retry_.takeEnvelope([&](std::span<const CachedRetry::Batch> candidate) {
            parts.clear();
            for (const auto& b : candidate) parts.emplace_back(*b);
            envelope = encoder_->encode(parts);
            return envelope && envelope->json.size() > retry_.envelopeBytes();
          });
      Message m{Kind::Cached, nullptr, std::move(batches)};
      if (!envelope) {
        cachedWriteFailed(m, envelope.error());
        return;
      }
      const std::size_t bytes = envelope->json.size();
      const std::size_t series = m.series();
      if (m.cached.size() == 1 && series > 1 &&
          (series > opts_.maxEnvelopeSeries || bytes > retry_.envelopeBytes())) {
        const CachedRetry::Batch& only = m.cached.front();
        std::vector<MetricBatch> pieces =
            cutInto(MetricBatch(*only),
                    piecesFor(series, bytes, opts_.maxEnvelopeSeries, retry_.envelopeBytes()));
        log_.debug("Splitting a batch to fit the envelope bounds",
                   {{"count", series}, {"pieces", pieces.size()}});
        std::vector<CachedRetry::Batch> held = cache_->replace(only, std::move(pieces));
        retry_.requeue(held);
        if (held.empty()) roundSettled(true);  // it left the cache meanwhile
        continue;
      }
      if (series == 1 && bytes >= refusedBytes_) {
        dropTooLarge(1, bytes);
        removeFromCache(m);
        roundSettled(true);
        continue;
      }
      log_.debug("Sending metrics via WebSocket",
                 {{"type", "metrics"}, {"metrics", series}, {"size", envelope->compressedSize}});
      write(envelope->json, std::move(m));
      return;
    }
  }

  // One write on the connection; the message waits for its reply once written.
  void write(std::string_view json, Message m) {
    // The encoder's buffer is the write's text: nothing is encoded until the write is done,
    // even when the connection it goes to is lost meanwhile.
    encoderBusy_ = true;
    m.bytes = json.size();
    const Kind kind = m.kind;
    const DeliveryLedger::MessageId id = ledger_.writing(std::move(m));
    link_.write(json, [weak = weak_from_this(), id, kind, bytes = json.size(),
                       keep = encoder_](const Error& err) {
      if (auto self = weak.lock()) self->onWritten(id, kind, bytes, err);
    });
  }

  void onWritten(DeliveryLedger::MessageId id, Kind kind, std::size_t bytes, const Error& err) {
    encoderBusy_ = false;
    if (!err) {
      if (ledger_.written(id, clock_.now())) {
        stats_.sentBytes.fetch_add(bytes);
        armAnswerTimer();
      }
      pump();
      return;
    }
    stats_.failed(SendFailure::Write);
    // Gone from the ledger: the connection was lost meanwhile and its loss settled the message.
    std::optional<Message> m = ledger_.writeFailed(id);
    const bool dropped = m && m->bytes >= kSeeminglyRefusedBytes && refusedAsTooLarge(*m);
    if (kind == Kind::Cached) {
      // A dropped envelope is not sent again, but the attempt failed all the same.
      if (m) cachedWriteFailed(dropped ? Message{Kind::Cached, nullptr, {}} : *m, err);
    } else {
      repeat_.error("Failed to send metrics via WebSocket", {{"error", err}});
      if (m && !dropped) cacheBatch(std::move(*m->fresh));
    }
    pump();
  }

  void cacheBatch(MetricBatch batch) {
    if (cache_ != nullptr) cache_->add(std::move(batch));
  }

  void cacheAllPending() {
    while (freshWaiting()) cacheBatch(takeFresh());
  }

  // ---- cached retry ----

  Duration retryPeriod() const {
    return std::max<Duration>(
        opts_.retryPeriod > Duration::zero() ? opts_.retryPeriod : opts_.retryInterval,
        std::chrono::milliseconds(1));
  }

  void scheduleRetry(SteadyTime last) {
    const SteadyTime due = nextTick(last, clock_.now(), retryPeriod());
    retryAlarm_ = clock_.at(loop_, due, [this, due] {
      if (stopped_) return;
      retryTick();
      scheduleRetry(due);
    });
  }

  void retryTick() {
    const std::size_t size = cache_->size();
    if (size == 0) return;
    log_.debug("Retrying cached metrics via WebSocket", {{"cache_size", size}});
    retrySendCachedMetrics();
  }

  void retrySendCachedMetrics() {
    if (retry_.active()) return;  // the last one is still under way
    Result<CachedSeries> cached = cache_->get();
    if (!cached) {
      log_.error("Failed to get cached metrics", {{"error", cached.error()}});
      return;
    }
    ctx_.log.debug("Sending metrics via WebSocket", {{"type", "metrics"},
                                                     {"metrics", next.batch->size()},
                                                     {"size", next.envelope->compressedSize}});
    exchange_.write(next.envelope->json, {DeliveryLedger::Kind::Fresh, std::move(next.batch), {}});
  }

  // A write of cached batches failed: they stay in the cache; the retry tries again after a
  // growing pause, on a new connection, until its attempts are spent.
  void cachedWriteFailed(const Message& m, const Error& err) {
    // Below the size taken for a refusal, a failed write of several series may still be one (a
    // gateway with a small message limit): smaller cached envelopes cost nothing to try.
    if (m.series() > 1 && m.bytes > 0 && m.bytes < kSeeminglyRefusedBytes) {
      retry_.shrinkBelow(m.bytes);
    }
    if (!retry_.active()) return;
    // Unanswered envelopes of the round were written before this one: dropping the connection
    // puts them in line ahead of it.
    retry_.requeue(m.cached);
    dropLink(true);
    repeat_.warn("Failed to send metrics via WebSocket, retrying",
                 {{"attempt", retry_.attempt()}, {"error", err}});
    retryAttemptFailed();
  }

  void retryAttemptFailed() {
    const CachedRetry::AfterFailure after = retry_.attemptFailed();
    if (!after.wait) {
      // The cache keeps everything; the next tick tries again.
      repeat_.error("Failed to send cached metrics after max retry attempts - agent will stop",
                    {{"max_retry_attempts", opts_.maxRetries},
                     {"retry_interval", opts_.retryInterval},
                     {"cache_size", cache_->size()},
                     {"metrics_count", after.seriesLeft},
                     {"action", "retrying_next_tick"}});
      return;
    }
    waitThen(*after.wait, [this] { resumeRetry(); });
  }

  void resumeRetry() {
    if (!retry_.active()) return;
    link_.ensure([this](const GatewayLink::Outcome& outcome) {
      if (stopped_ || !retry_.active()) return;
      retry_.resume();
      if (outcome.connectError || outcome.authError) {
        repeat_.error("Failed to reconnect",
                      {{"error", outcome.connectError ? outcome.connectError : outcome.authError}});
        repeat_.warn(
            "Failed to send metrics via WebSocket, retrying",
            {{"attempt", retry_.attempt()}, {"error", Error::make("WebSocket not connected")}});
        retryAttemptFailed();
        return;
      }
      pump();
    });
  }

  // An envelope of the round was settled.
  void roundSettled(bool leftCache) {
    if (retry_.settled(leftCache, ledger_.cachedOutstanding()) == CachedRetry::End::Succeeded) {
      log_.info("Successfully sent cached metrics via WebSocket");
    }
  }

  const SenderOptions opts_;
  Logger& log_;
  MetricCache* const cache_;
  EventLoop& loop_;
  Clock& clock_;
  AgentStats ownStats_;
  AgentStats& stats_;
  // During an outage the same errors come at every batch and every retry: one line per retry
  // interval says as much.
  RepeatFilter repeat_;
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
