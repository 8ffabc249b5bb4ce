#include "sender/websocket_sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/repeat_filter.h"
#include "common/schedule.h"
#include "common/text.h"
#include "sender/gateway_url.h"
#include "wire/wire_format.h"

namespace halvern {

namespace {

using Clock = std::chrono::steady_clock;
using Timer = boost::asio::steady_timer;

Error connectFailure(const Error& cause) {
  return Error::embed("failed to connect to WebSocket gateway", cause);
}

std::int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a dial (with its AuthMessage) came to.
struct LinkOutcome {
  Error connectError;  // the dial failed
  Error authError;     // the AuthMessage could not be written; the connection is closed again
};

// How a reply decides the fate of what it answers.
enum class Fate { Delivered, Retry, AuthRejected, Refused };

}  // namespace

class WebSocketSender::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(SenderOptions options, Logger& logger, MetricCache* cache,
       std::shared_ptr<const AuthData> authData, EventLoop& loop,
       std::unique_ptr<GatewayDialer> dialer, AgentStats* stats)
      : opts_(std::move(options)),
        url_(parseGatewayUrl(opts_.url)),
        shownUrl_(redactedUrl(opts_.url)),
        log_(logger),
        cache_(cache),
        auth_(std::move(authData)),
        loop_(loop),
        dialer_(dialer ? std::move(dialer)
                       : NewWebSocketDialer(loop, DialerOptions{opts_.timeout, opts_.caFile,
                                                                opts_.maxReplyBytes})),
        stats_(stats != nullptr ? *stats : ownStats_),
        repeat_(logger, opts_.retryInterval),
        random_(opts_.random ? opts_.random : systemRandomUnit()),
        envelopeBytes_(opts_.maxEnvelopeBytes),
        authBackoff_(opts_.authBackoff) {}

  // ---- producers (loop) ----

  int addProducer(std::size_t capacity) {
    producers_.push_back({capacity, 0});
    return static_cast<int>(producers_.size() - 1);
  }

  bool sendMetrics(int producer, MetricBatch& batch) {
    const std::size_t count = batch.size();
    log_.debug("Received metrics for WebSocket sending", {{"count", count}});
    Producer& p = producers_.at(static_cast<std::size_t>(producer));
    if (stopped_ || p.waiting >= p.capacity) {
      stats_.dropped(DropReason::QueueFull, count);
      return false;
    }
    ++p.waiting;
    pending_.push_back({producer, std::move(batch)});
    log_.debug("Queued metrics for WebSocket sending", {{"count", count}});
    pump();
    return true;
  }

  // ---- start and stop ----

  struct StartResult {
    Error error;
    bool firstConnectionFailed = false;
    bool stopped = false;
  };

  void beginStart(std::shared_ptr<LoopPromise<StartResult>> done) {
    startDone_ = std::move(done);
    attemptAuthentication(1);
  }

  void run() {
    if (stopped_) return;
    started_ = true;
    if (cache_ != nullptr) {
      const Duration period = retryPeriod();
      const Duration phase = std::min(opts_.retryPhase, period);
      // The first tick one period from now, or at the process's phase within the period.
      scheduleRetry(phase > Duration::zero() ? Clock::now() + phase - period : Clock::now());
    }
    pump();
  }

  void stopNow() {
    if (stopped_) return;
    log_.info("Stopping WebSocket sender");
    stopped_ = true;
    if (startDone_) {
      startDone_->complete({Error::make("sender stopped"), false, true});
      startDone_.reset();
    }
    waitTimer_.reset();
    retryTimer_.reset();
    answerTimer_.reset();
    dialing_.reset();
    dialWaiters_.clear();
    round_.reset();
    dropLink(/*byUs=*/true);
    // What was still to be written is not lost with the sender: the next one (after a reload) or
    // the next start (with the disk backup) sends it.
    while (!pending_.empty()) {
      cacheBatch(std::move(pending_.front().batch));
      pending_.pop_front();
    }
    for (Producer& p : producers_) p.waiting = 0;
  }

  bool connected() const { return stats_.connected.load(); }

 private:
  struct Producer {
    std::size_t capacity;
    std::size_t waiting;
  };
  struct Pending {
    int producer;
    MetricBatch batch;
  };
  struct InFlight {
    enum class Kind { Auth, Batch, Cached };
    Kind kind;
    std::shared_ptr<MetricBatch> batch;                      // Batch: ours until answered
    std::vector<std::shared_ptr<const MetricBatch>> cached;  // Cached: still in the cache
    std::size_t series = 0;
    Clock::time_point written;
  };
  struct Link {
    std::shared_ptr<GatewayConnection> conn;
    std::uint64_t id = 0;
    std::deque<InFlight> unanswered;
    std::size_t unansweredSeries = 0;
  };
  // One cached retry: the batches still to send, oldest first.
  struct Round {
    std::deque<std::shared_ptr<const MetricBatch>> todo;
    // Envelopes taken from `todo` and not yet settled: being written, or written and waiting for
    // their answer. One still being written counts, or the answers to the ones before it could
    // end the round while its batches are still in the cache.
    std::size_t outstanding = 0;
    int attempt = 1;
    bool failed = false;
    bool paused = false;  // waiting before the next attempt
  };

  // ---- connection ----

  // Opens the connection and writes the AuthMessage on it before anything else, whichever path
  // asked; callers that ask while a dial runs share its outcome.
  void ensureLink(std::function<void(const LinkOutcome&)> then) {
    if (link_) {
      then({});
      return;
    }
    if (!dialing_ && Clock::now() < notBefore_) {
      then({Error::make("waiting before reconnecting"), {}});
      return;
    }
    dialWaiters_.push_back(std::move(then));
    if (dialing_) return;
    log_.info("Connecting to WebSocket gateway", {{"endpoint", shownUrl_}});
    if (!url_) {
      finishDial({connectFailure(url_.error()), {}});
      return;
    }
    dialing_ = dialer_->dial(
        *url_, [weak = weak_from_this()](Result<std::shared_ptr<GatewayConnection>> result) {
          if (auto self = weak.lock()) self->onDialed(std::move(result));
        });
  }

  void onDialed(Result<std::shared_ptr<GatewayConnection>> result) {
    if (!result) {
      stats_.failed(SendFailure::Connect);
      delayNextDial();
      finishDial({connectFailure(result.error()), {}});
      return;
    }
    std::shared_ptr<GatewayConnection> conn = std::move(*result);
    log_.info("Successfully connected to WebSocket gateway");
    if (!auth_) {
      conn->close();
      finishDial({{}, Error::make("authentication data not provided")});
      return;
    }
    log_.info("Authenticating with WebSocket gateway");
    authText_ = std::make_shared<std::string>(
        wire::buildAuthMessage(auth_->UserUUID.reveal(), auth_->AgentToken.reveal()));
    conn->write(*authText_, [weak = weak_from_this(), conn, text = authText_](const Error& err) {
      auto self = weak.lock();
      if (!self) return;
      if (err) {
        conn->close();
        self->finishDial({{}, Error::embed("failed to send authentication message", err)});
        return;
      }
      self->linkUp(conn);
    });
  }

  void linkUp(const std::shared_ptr<GatewayConnection>& conn) {
    log_.info("Authentication message sent to gateway",
              {{"user_uuid", auth_->UserUUID}, {"token", auth_->AgentToken}});
    link_ = std::make_unique<Link>();
    link_->conn = conn;
    link_->id = ++linkSeq_;
    link_->unanswered.push_back({InFlight::Kind::Auth, nullptr, {}, 0, Clock::now()});
    if (stats_.connections.fetch_add(1) > 0) stats_.reconnects.fetch_add(1);
    stats_.connected.store(true);
    const std::uint64_t id = link_->id;
    conn->startReading(
        [weak = weak_from_this(), id](std::string_view message) {
          if (auto self = weak.lock()) self->onReply(id, message);
        },
        [weak = weak_from_this(), id](const ConnectionEnd& end) {
          if (auto self = weak.lock()) self->onEnd(id, end);
        });
    armAnswerTimer();
    finishDial({});
  }

  void finishDial(const LinkOutcome& outcome) {
    dialing_.reset();
    auto waiters = std::move(dialWaiters_);
    dialWaiters_.clear();
    for (auto& then : waiters) then(outcome);
  }

  // Closes the connection (if any). What it left unanswered goes back to the cache: batches of
  // the worker into it, cached ones stay where they are (and, while a cached retry runs, are
  // first in line for its next attempt).
  void dropLink(bool byUs) {
    std::vector<std::shared_ptr<const MetricBatch>> unanswered;
    if (link_) {
      std::unique_ptr<Link> link = std::move(link_);
      link->conn->close();
      std::size_t batches = 0;
      std::size_t series = 0;
      for (InFlight& f : link->unanswered) {
        if (f.kind == InFlight::Kind::Batch) {
          ++batches;
          series += f.series;
          cacheBatch(std::move(*f.batch));
        } else if (f.kind == InFlight::Kind::Cached) {
          release(f);
          unanswered.insert(unanswered.end(), f.cached.begin(), f.cached.end());
        }
      }
      unanswered.insert(unanswered.end(), writingCached_.begin(), writingCached_.end());
      writingCached_.clear();
      if (batches > 0 && cache_ != nullptr && !byUs) {
        log_.warn("Connection lost, caching the metrics sent just before",
                  {{"batches", batches}, {"count", series}});
      }
      answerTimer_.reset();
    }
    if (round_) {
      round_->outstanding = 0;
      round_->todo.insert(round_->todo.begin(), unanswered.begin(), unanswered.end());
    }
    stats_.connected.store(false);
    log_.info("Disconnected from WebSocket gateway");
  }

  void onEnd(std::uint64_t id, const ConnectionEnd& end) {
    if (!link_ || link_->id != id) return;  // a connection already replaced
    if (end.cause == ConnectionEnd::Cause::ClosedByUs) return;
    repeat_.error("WebSocket read error", {{"error", end.error}});
    if (end.closeCode == 1009) shrinkEnvelopes();
    delayNextDial();
    dropLink(false);
    // A cached retry that loses its connection tries again on a new one, as after a failed
    // write.
    if (round_ && !round_->paused) {
      repeat_.warn("Failed to send metrics via WebSocket, retrying",
                   {{"attempt", round_->attempt}, {"error", end.error}});
      retryAttemptFailed();
    }
    pump();
  }

  // ---- replies ----

  void onReply(std::uint64_t id, std::string_view message) {
    if (!link_ || link_->id != id) return;
    const wire::Reply reply = wire::classifyReply(message);
    logReply(reply, message);
    // Only a reply with a verdict (a status or a message) answers a message; garbage, or a
    // reply that says nothing, is only logged: it must not shift every later answer by one.
    if (reply.kind == wire::ReplyKind::Unparsable || reply.kind == wire::ReplyKind::Unclassified) {
      return;
    }
    if (link_->unanswered.empty()) return;  // nothing waits for it: only logged
    InFlight entry = std::move(link_->unanswered.front());
    link_->unanswered.pop_front();
    link_->unansweredSeries -= entry.series;
    answerTimer_.reset();
    const Fate fate = fateOf(reply);
    if (entry.kind == InFlight::Kind::Auth) {
      if (fate == Fate::AuthRejected) {
        authRejected();
      } else if (fate == Fate::Delivered) {
        authBackoff_ = opts_.authBackoff;
      }
    } else {
      stats_.gatewayAnswers.store(true);
      settle(entry, fate, reply);
      if (fate == Fate::AuthRejected) authRejected();
    }
    armAnswerTimer();
    pump();
  }

  static Fate fateOf(const wire::Reply& reply) {
    switch (reply.kind) {
      case wire::ReplyKind::StatusSuccess:
      case wire::ReplyKind::MessageSuccess:
        return Fate::Delivered;
      case wire::ReplyKind::StatusAuthRejected:
        return Fate::AuthRejected;
      case wire::ReplyKind::StatusFailure:
        if (reply.statusCode >= 400 && reply.statusCode < 500 && reply.statusCode != 429) {
          return Fate::Refused;
        }
        return Fate::Retry;
      default:
        return Fate::Retry;
    }
  }

  static SendFailure failureOf(const wire::Reply& reply) {
    if (reply.kind == wire::ReplyKind::StatusAuthRejected) return SendFailure::ReplyAuth;
    if (reply.kind == wire::ReplyKind::StatusFailure) {
      if (reply.statusCode == 429) return SendFailure::Reply429;
      if (reply.statusCode >= 500 && reply.statusCode < 600) return SendFailure::Reply5xx;
    }
    return SendFailure::ReplyOther;
  }

  void logReply(const wire::Reply& reply, std::string_view raw) {
    const bool status = reply.kind == wire::ReplyKind::StatusAuthRejected ||
                        reply.kind == wire::ReplyKind::StatusSuccess ||
                        reply.kind == wire::ReplyKind::StatusFailure;
    if (status) {
      log_.debug("Received WebSocket response",
                 {{"status_code", reply.statusCode}, {"error", cutForLog(reply.error)}});
    }
    switch (reply.kind) {
      case wire::ReplyKind::StatusAuthRejected:
        repeat_.error("Authentication failed with WebSocket gateway",
                      {{"status_code", reply.statusCode}, {"error", cutForLog(reply.error)}});
        break;
      case wire::ReplyKind::StatusSuccess:
      case wire::ReplyKind::MessageSuccess:
        log_.debug("Metrics sent successfully via WebSocket");
        break;
      case wire::ReplyKind::StatusFailure:
        repeat_.error("Failed to send metrics via WebSocket",
                      {{"status_code", reply.statusCode}, {"error", cutForLog(reply.error)}});
        break;
      case wire::ReplyKind::MessageFailure:
        repeat_.error("Failed to send metrics via WebSocket",
                      {{"message", cutForLog(reply.message)}});
        break;
      case wire::ReplyKind::Unclassified:
        log_.debug("Received WebSocket response", {{"response", cutForLog(raw)}});
        break;
      case wire::ReplyKind::Unparsable:
        repeat_.error("Failed to parse WebSocket response",
                      {{"error", Error::make(std::string(cutForLog(reply.parseError)))}});
        break;
    }
  }

  // What a reply (or its absence) decides for a metrics message.
  void settle(InFlight& entry, Fate fate, const wire::Reply& reply) {
    switch (fate) {
      case Fate::Delivered:
        delivered(entry);
        return;
      case Fate::Refused:
        stats_.failed(SendFailure::ReplyOther);
        stats_.dropped(DropReason::Rejected, entry.series);
        repeat_.error("Gateway refused metrics, dropping them", {{"status_code", reply.statusCode},
                                                                 {"error", cutForLog(reply.error)},
                                                                 {"count", entry.series}});
        if (entry.kind == InFlight::Kind::Cached) {
          removeFromCache(entry);
          roundAnswered(false);
        }
        return;
      case Fate::Retry:
      case Fate::AuthRejected:
        stats_.failed(failureOf(reply));
        if (entry.kind == InFlight::Kind::Batch) {
          cacheBatch(std::move(*entry.batch));
        } else {
          release(entry);
          roundAnswered(true);
        }
        return;
    }
  }

  void delivered(InFlight& entry) {
    stats_.sentSeries.fetch_add(entry.series);
    stats_.lastSendSuccessMs.store(wallMillis());
    if (entry.kind == InFlight::Kind::Cached) {
      removeFromCache(entry);
      roundAnswered(false);
    }
  }

  void removeFromCache(InFlight& entry) {
    if (cache_ != nullptr) {
      CachedSeries sent;
      sent.batches = entry.cached;
      cache_->RemoveSent(sent);
    }
    release(entry);
  }

  void release(InFlight& entry) {
    for (const auto& b : entry.cached) cachedInFlight_.erase(b.get());
  }

  // The gateway refused the credentials: this connection carries no more metrics; the next one
  // authenticates again, after a pause that grows up to the retry interval.
  void authRejected() {
    notBefore_ = Clock::now() + authBackoff_;
    authBackoff_ =
        std::min<Duration>(authBackoff_ * 2, std::max(opts_.retryInterval, opts_.authBackoff));
    round_.reset();
    dropLink(false);
  }

  // ---- unanswered messages ----

  void armAnswerTimer() {
    if (!link_ || link_->unanswered.empty() || answerTimer_) return;
    answerTimer_ = std::make_unique<Timer>(loop_.context());
    answerTimer_->expires_at(link_->unanswered.front().written + opts_.timeout);
    answerTimer_->async_wait(
        [weak = weak_from_this(), id = link_->id](const boost::system::error_code& ec) {
          if (ec) return;
          if (auto self = weak.lock()) self->onAnswerDue(id);
        });
  }

  void onAnswerDue(std::uint64_t id) {
    if (!link_ || link_->id != id) return;
    answerTimer_.reset();
    if (stats_.gatewayAnswers.load()) {
      // This gateway answers; one that stops is dead or stuck, and what it holds is not stored.
      log_.warn("Gateway left a message unanswered, reconnecting",
                {{"timeout", opts_.timeout}, {"unanswered", link_->unanswered.size()}});
      round_.reset();
      delayNextDial();
      dropLink(false);
      pump();
      return;
    }
    // A gateway that never answers: what it took in without a word for the timeout counts as
    // delivered; nothing better can be known of it.
    const Clock::time_point now = Clock::now();
    while (link_ && !link_->unanswered.empty() &&
           link_->unanswered.front().written + opts_.timeout <= now) {
      InFlight entry = std::move(link_->unanswered.front());
      link_->unanswered.pop_front();
      link_->unansweredSeries -= entry.series;
      if (entry.kind != InFlight::Kind::Auth) delivered(entry);
    }
    armAnswerTimer();
    pump();
  }

  // ---- sending ----

  // Writes what is due: new batches first, then the cached retry's envelopes; one write at a
  // time.
  void pump() {
    if (!started_ || stopped_ || writing_) return;
    if (link_) {
      if (!pending_.empty()) {
        if (link_->unansweredSeries >= opts_.maxUnansweredSeries) {
          // The gateway is far behind: new batches wait in the cache rather than in memory.
          cacheAllPending();
        } else {
          writeBatch();
          return;
        }
      }
      if (round_ && !round_->paused && !round_->todo.empty()) writeCachedEnvelope();
      return;
    }
    if (pending_.empty() || dialing_) return;
    if (Clock::now() < notBefore_) {
      repeat_.error("Failed to send metrics via WebSocket",
                    {{"error", Error::make("WebSocket not connected")}});
      cacheAllPending();
      return;
    }
    repeat_.warn("WebSocket not connected, attempting to reconnect");
    ensureLink([weak = weak_from_this()](const LinkOutcome& outcome) {
      auto self = weak.lock();
      if (!self || self->stopped_) return;
      if (outcome.connectError) {
        self->repeat_.error("Failed to reconnect", {{"error", outcome.connectError}});
        self->cacheAllPending();
      } else if (outcome.authError) {
        self->repeat_.error("Failed to authenticate after reconnection",
                            {{"error", outcome.authError}});
        self->log_.info("Disconnected from WebSocket gateway");
        self->cacheAllPending();
      }
      self->pump();
    });
  }

  void writeBatch() {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    --producers_[static_cast<std::size_t>(p.producer)].waiting;
    auto batch = std::make_shared<MetricBatch>(std::move(p.batch));
    auto envelope = encoder_->encode(*batch);
    if (!envelope) {
      repeat_.error("Failed to send metrics via WebSocket", {{"error", envelope.error()}});
      cacheBatch(std::move(*batch));
      pump();
      return;
    }
    log_.debug(
        "Sending metrics via WebSocket",
        {{"type", "metrics"}, {"metrics", batch->size()}, {"size", envelope->compressedSize}});
    InFlight entry{InFlight::Kind::Batch, batch, {}, batch->size(), {}};
    write(envelope->json, std::move(entry));
  }

  void writeCachedEnvelope() {
    Round& round = *round_;
    // Oldest first, at most the envelope's bounds; a batch larger than them goes alone.
    std::size_t count = 0;
    std::size_t series = 0;
    while (count < round.todo.size() &&
           (count == 0 || series + round.todo[count]->size() <= opts_.maxEnvelopeSeries)) {
      series += round.todo[count]->size();
      ++count;
    }
    std::vector<std::span<const TimeSeries>> parts;
    Result<wire::EncodedEnvelope> envelope = Error::make("nothing encoded");
    for (;;) {
      parts.clear();
      series = 0;
      for (std::size_t i = 0; i < count; ++i) {
        parts.emplace_back(*round.todo[i]);
        series += round.todo[i]->size();
      }
      envelope = encoder_->encode(parts);
      if (!envelope || envelope->json.size() <= envelopeBytes_ || count == 1) break;
      count = (count + 1) / 2;
    }
    InFlight entry{InFlight::Kind::Cached, nullptr, {}, series, {}};
    entry.cached.assign(round.todo.begin(),
                        round.todo.begin() + static_cast<std::ptrdiff_t>(count));
    round.todo.erase(round.todo.begin(), round.todo.begin() + static_cast<std::ptrdiff_t>(count));
    for (const auto& b : entry.cached) cachedInFlight_.insert(b.get());
    ++round.outstanding;
    if (!envelope) {
      cachedWriteFailed(std::move(entry), envelope.error());
      return;
    }
    log_.debug("Sending metrics via WebSocket",
               {{"type", "metrics"}, {"metrics", series}, {"size", envelope->compressedSize}});
    write(envelope->json, std::move(entry));
  }

  // One write on the current connection; the entry waits for its reply once written.
  void write(std::string_view json, InFlight entry) {
    writing_ = true;
    writingCached_ = entry.cached;
    const std::uint64_t id = link_->id;
    const std::size_t bytes = json.size();
    // The encoder's buffer stays untouched until the write is done: nothing is encoded while
    // `writing_` is set.
    link_->conn->write(json, [weak = weak_from_this(), id, bytes, keep = encoder_,
                              entry = std::move(entry)](const Error& err) mutable {
      if (auto self = weak.lock()) self->onWritten(id, bytes, std::move(entry), err);
    });
  }

  void onWritten(std::uint64_t id, std::size_t bytes, InFlight entry, const Error& err) {
    writing_ = false;
    writingCached_.clear();
    const bool cached = entry.kind == InFlight::Kind::Cached;
    const bool linkEnded = !link_ || link_->id != id || stopped_;
    if (err) stats_.failed(SendFailure::Write);
    if (cached && linkEnded) {
      // The connection ended while this was written: ending it put these batches back in the
      // round's line, behind the envelopes written before them.
      release(entry);
    } else if (cached && err) {
      cachedWriteFailed(std::move(entry), err);
    } else if (err || linkEnded) {
      // Failed, or written on a connection that has ended meanwhile: it may have gone nowhere.
      if (err) repeat_.error("Failed to send metrics via WebSocket", {{"error", err}});
      cacheBatch(std::move(*entry.batch));
    } else {
      stats_.sentBytes.fetch_add(bytes);
      entry.written = Clock::now();
      link_->unansweredSeries += entry.series;
      link_->unanswered.push_back(std::move(entry));
      armAnswerTimer();
    }
    pump();
  }

  void cacheBatch(MetricBatch batch) {
    if (cache_ != nullptr) cache_->Add(std::move(batch));
  }

  void cacheAllPending() {
    while (!pending_.empty()) {
      Pending p = std::move(pending_.front());
      pending_.pop_front();
      --producers_[static_cast<std::size_t>(p.producer)].waiting;
      cacheBatch(std::move(p.batch));
    }
  }

  // The next dial waits a random time below the jitter: agents that lost the same gateway come
  // back spread out.
  void delayNextDial() {
    if (opts_.reconnectJitter <= Duration::zero()) return;
    const auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       jitterDelay(opts_.reconnectJitter, random_()));
    notBefore_ = std::max(notBefore_, at);
  }

  // The gateway refuses messages this large: smaller envelopes from now on.
  void shrinkEnvelopes() {
    envelopeBytes_ = std::max<std::size_t>(envelopeBytes_ / 2, kMinEnvelopeBytes);
  }

  // ---- start-up authentication ----

  void attemptAuthentication(int attempt) {
    if (stopped_) return;
    if (attempt > opts_.authRetryAttempts) {
      finishStart({Error::make(
          fmt::format("authentication failed after {} attempts", opts_.authRetryAttempts))});
      return;
    }
    log_.info("Attempting WebSocket authentication", {{"attempt", attempt}});
    ensureLink([weak = weak_from_this(), attempt](const LinkOutcome& outcome) {
      if (auto self = weak.lock()) self->onAuthAttempt(attempt, outcome);
    });
  }

  void onAuthAttempt(int attempt, const LinkOutcome& outcome) {
    if (stopped_) return;
    if (outcome.connectError) {
      log_.error("Failed to connect to WebSocket gateway",
                 {{"attempt", attempt}, {"error", outcome.connectError}});
      if (attempt == 1) {
        log_.info("Connection failed, switching to cache mode");
        finishStart({Error::wrap("connection failed", outcome.connectError), true});
        return;
      }
      if (attempt < opts_.authRetryAttempts) {
        log_.info("Waiting before next connection attempt",
                  {{"next_attempt_in", opts_.authRetryWait}});
        waitThen(opts_.authRetryWait, [this, attempt] { attemptAuthentication(attempt + 1); });
        return;
      }
      attemptAuthentication(attempt + 1);
      return;
    }
    if (!outcome.authError) {
      log_.info("Successfully authenticated with WebSocket gateway");
      finishStart({});
      return;
    }
    log_.error("Failed to authenticate with WebSocket gateway",
               {{"attempt", attempt}, {"error", outcome.authError}});
    log_.info("Disconnected from WebSocket gateway");
    if (attempt >= opts_.authRetryAttempts) {
      finishStart({Error::wrap(
          fmt::format("authentication failed after {} attempts", opts_.authRetryAttempts),
          outcome.authError)});
      return;
    }
    log_.info("Waiting before next authentication attempt",
              {{"next_attempt_in", opts_.authRetryWait}});
    waitThen(opts_.authRetryWait, [this, attempt] { attemptAuthentication(attempt + 1); });
  }

  void finishStart(StartResult result) {
    if (!startDone_) return;
    startDone_->complete(std::move(result));
    startDone_.reset();
  }

  void waitThen(Duration d, std::function<void()> fn) {
    waitTimer_ = std::make_unique<Timer>(loop_.context());
    waitTimer_->expires_after(d);
    waitTimer_->async_wait(
        [weak = weak_from_this(), fn = std::move(fn)](const boost::system::error_code& ec) {
          if (ec) return;
          if (auto self = weak.lock(); self && !self->stopped_) fn();
        });
  }

  // ---- cached retry ----

  Duration retryPeriod() const {
    return std::max<Duration>(
        opts_.retryPeriod > Duration::zero() ? opts_.retryPeriod : opts_.retryInterval,
        std::chrono::milliseconds(1));
  }

  void scheduleRetry(Clock::time_point last) {
    const Duration period = retryPeriod();
    const Clock::time_point due = nextTick(last, Clock::now(), period);
    retryTimer_ = std::make_unique<Timer>(loop_.context());
    retryTimer_->expires_at(due);
    retryTimer_->async_wait([weak = weak_from_this(), due](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->stopped_) return;
      self->retryTick();
      self->scheduleRetry(due);
    });
  }

  void retryTick() {
    const std::size_t size = cache_->Size();
    if (size == 0) return;
    log_.debug("Retrying cached metrics via WebSocket", {{"cache_size", size}});
    retrySendCachedMetrics();
  }

  void retrySendCachedMetrics() {
    if (round_) return;  // the last one is still under way
    Result<CachedSeries> cached = cache_->Get();
    if (!cached) {
      log_.error("Failed to get cached metrics", {{"error", cached.error()}});
      return;
    }
    Round round;
    std::size_t count = 0;
    for (auto& b : cached->batches) {
      if (cachedInFlight_.contains(b.get()) || b->empty()) continue;
      count += b->size();
      round.todo.push_back(std::move(b));
    }
    if (count == 0) return;
    log_.info("Retrying to send cached metrics via WebSocket", {{"count", count}});
    round_ = std::move(round);
    if (link_) {
      pump();
      return;
    }
    ensureLink([weak = weak_from_this()](const LinkOutcome& outcome) {
      auto self = weak.lock();
      if (!self || self->stopped_) return;
      if (outcome.connectError) {
        self->repeat_.error("Failed to reconnect for cached metrics",
                            {{"error", outcome.connectError}});
        self->round_.reset();
      } else if (outcome.authError) {
        self->repeat_.error("Failed to authenticate after reconnection",
                            {{"error", outcome.authError}});
        self->round_.reset();
      }
      self->pump();
    });
  }

  // A write of cached batches failed: they stay in the cache; the retry tries again after a
  // growing pause, on a new connection, until its attempts are spent.
  void cachedWriteFailed(InFlight entry, const Error& err) {
    release(entry);
    // A gateway that refuses a large message often just closes the connection while it is
    // being written, before its close code (1009) can be read: try smaller envelopes.
    if (entry.cached.size() > 1) shrinkEnvelopes();
    if (!round_) return;
    if (round_->outstanding > 0) --round_->outstanding;
    // Unanswered envelopes of the round were written before this one: dropping the connection
    // puts them in line ahead of it.
    round_->todo.insert(round_->todo.begin(), entry.cached.begin(), entry.cached.end());
    dropLink(true);
    repeat_.warn("Failed to send metrics via WebSocket, retrying",
                 {{"attempt", round_->attempt}, {"error", err}});
    retryAttemptFailed();
  }

  void retryAttemptFailed() {
    Round& round = *round_;
    const int allowed = std::max(1, opts_.maxRetries);
    if (round.attempt >= allowed) {
      std::size_t count = 0;
      for (const auto& b : round.todo) count += b->size();
      // The cache keeps everything; the next tick tries again.
      repeat_.error("Failed to send cached metrics after max retry attempts - agent will stop",
                    {{"max_retry_attempts", opts_.maxRetries},
                     {"retry_interval", opts_.retryInterval},
                     {"cache_size", cache_->Size()},
                     {"metrics_count", count}});
      round_.reset();
      return;
    }
    const Duration wait = round.attempt * opts_.retryBackoffUnit;
    ++round.attempt;
    round.paused = true;
    waitThen(wait, [this] {
      if (!round_) return;
      ensureLink([weak = weak_from_this()](const LinkOutcome& outcome) {
        auto self = weak.lock();
        if (!self || self->stopped_ || !self->round_) return;
        self->round_->paused = false;
        if (outcome.connectError || outcome.authError) {
          self->repeat_.error(
              "Failed to reconnect",
              {{"error", outcome.connectError ? outcome.connectError : outcome.authError}});
          self->repeat_.warn("Failed to send metrics via WebSocket, retrying",
                             {{"attempt", self->round_->attempt},
                              {"error", Error::make("WebSocket not connected")}});
          self->retryAttemptFailed();
          return;
        }
        self->pump();
      });
    });
  }

  // An envelope of the round was answered.
  void roundAnswered(bool failed) {
    if (!round_) return;
    Round& round = *round_;
    if (round.outstanding > 0) --round.outstanding;
    if (failed) round.failed = true;
    if (round.outstanding == 0 && round.todo.empty() && !round.paused) {
      if (!round.failed) log_.info("Successfully sent cached metrics via WebSocket");
      round_.reset();
    }
  }

  // Below this an envelope holds one batch anyway.
  static constexpr std::size_t kMinEnvelopeBytes = 1024;

  const SenderOptions opts_;
  const Result<GatewayUrl> url_;  // a malformed URL fails every dial with its parse error
  const std::string shownUrl_;
  Logger& log_;
  MetricCache* const cache_;
  const std::shared_ptr<const AuthData> auth_;
  EventLoop& loop_;
  std::unique_ptr<GatewayDialer> dialer_;
  AgentStats ownStats_;
  AgentStats& stats_;
  // During an outage the same errors come at every batch and every retry: one line per retry
  // interval says as much.
  RepeatFilter repeat_;
  RandomUnit random_;

  std::shared_ptr<LoopPromise<StartResult>> startDone_;
  bool started_ = false;
  bool stopped_ = false;
  std::vector<Producer> producers_;
  std::deque<Pending> pending_;
  std::unique_ptr<Link> link_;
  std::uint64_t linkSeq_ = 0;
  std::unique_ptr<DialAttempt> dialing_;
  std::vector<std::function<void(const LinkOutcome&)>> dialWaiters_;
  // Shared with the write under way: its text must outlive the sender if the sender goes first.
  std::shared_ptr<std::string> authText_;
  std::shared_ptr<wire::EnvelopeEncoder> encoder_ = std::make_shared<wire::EnvelopeEncoder>();
  bool writing_ = false;
  // The cached batches of the envelope being written: a connection that ends meanwhile puts
  // them back in the round's line, in their place.
  std::vector<std::shared_ptr<const MetricBatch>> writingCached_;
  std::optional<Round> round_;
  // Cached batches written and not yet answered; a retry does not send them again meanwhile.
  std::unordered_set<const MetricBatch*> cachedInFlight_;
  std::size_t envelopeBytes_;
  Duration authBackoff_;
  // No dial before this: after a refused authentication, a lost connection or a failed dial.
  Clock::time_point notBefore_{};
  std::unique_ptr<Timer> waitTimer_;
  std::unique_ptr<Timer> retryTimer_;
  std::unique_ptr<Timer> answerTimer_;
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
  // The core's timers and connection belong to the loop: stop and release them there.
  loop_.call([this] {
    core_->stopNow();
    core_.reset();
  });
}

int WebSocketSender::addProducer(std::size_t capacity) { return core_->addProducer(capacity); }

bool WebSocketSender::SendMetrics(int producer, MetricBatch& batch) {
  return core_->sendMetrics(producer, batch);
}

bool WebSocketSender::Start(const std::stop_token& cancel) {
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

void WebSocketSender::Stop() {
  loop_.post([core = core_] { core->stopNow(); });
}

void WebSocketSender::stopNow() { core_->stopNow(); }

bool WebSocketSender::isConnected() const { return core_->connected(); }

}  // namespace halvern
