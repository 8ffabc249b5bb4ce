#include "sender/websocket_sender.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace halvern {

namespace {

using Clock = std::chrono::steady_clock;

// Ticks lie on start + k*period; ticks that fell due during a long retry collapse into one that
// is due at once.
Clock::time_point nextRetryTick(Clock::time_point lastTick, Clock::time_point now,
                                Duration period) {
  Clock::time_point tick = lastTick + period;
  if (tick > now) return tick;
  return tick + ((now - tick) / period) * period;
}

Error connectFailure(const Error& cause) {
  return Error::embed("failed to connect to WebSocket gateway", cause);
}

}  // namespace

WebSocketSender::WebSocketSender(std::string url, Duration timeout, MetricCache* cache,
                                 int retryIntervalSeconds, int maxRetries, Logger& logger,
                                 std::shared_ptr<const AuthData> authData, int authRetryAttempts,
                                 SenderOptions options)
    : endpoint_(std::move(url)),
      url_(parseGatewayUrl(endpoint_)),
      logger_(logger),
      cache_(cache),
      retryInterval_(std::chrono::seconds(retryIntervalSeconds)),
      maxRetries_(maxRetries),
      authData_(std::move(authData)),
      authRetryAttempts_(authRetryAttempts),
      timeout_(timeout),
      options_(std::move(options)),
      recent_(std::min(timeout, options_.resendWindow)) {}

WebSocketSender::~WebSocketSender() {
  stop_.request_stop();
  if (worker_.joinable()) worker_.join();
  if (retryTask_.joinable()) retryTask_.join();
  {
    std::unique_lock lock(mu_);
    if (conn_) conn_->close();
    conn_.reset();
    connected_ = false;
  }
  dialer_.reset();  // joins the I/O thread; queued handlers release their connections
}

std::unique_ptr<WebSocketSender> NewWebSocketSender(std::string url, Duration timeout,
                                                    MetricCache* cache, int retryIntervalSeconds,
                                                    int maxRetries, Logger& logger,
                                                    std::shared_ptr<const AuthData> authData,
                                                    int authRetryAttempts, SenderOptions options) {
  return std::make_unique<WebSocketSender>(std::move(url), timeout, cache, retryIntervalSeconds,
                                           maxRetries, logger, std::move(authData),
                                           authRetryAttempts, std::move(options));
}

// ---- connection ----

bool WebSocketSender::isConnected() const {
  std::shared_lock lock(mu_);
  return connected_ && conn_;
}

bool WebSocketSender::isAuthenticated() const {
  std::shared_lock lock(mu_);
  return authenticated_;
}

WebSocketSender::ConnectResult WebSocketSender::connect() {
  std::lock_guard dialing(dialMu_);
  if (isConnected()) return {};
  logger_.info("Connecting to WebSocket gateway", {{"endpoint", endpoint_}});
  if (!url_) return {connectFailure(url_.error()), {}};
  auto dialed = dialer_->dial(*url_, stop_.get_token());
  if (!dialed) return {connectFailure(dialed.error()), {}};
  std::shared_ptr<GatewayConnection> conn = std::move(*dialed);
  recent_.opened(conn.get());
  logger_.info("Successfully connected to WebSocket gateway");

  // The AuthMessage goes out before the connection is published, so that no other task can
  // put an envelope ahead of it, whichever task opened the connection.
  if (Error err = authenticate(*conn)) {
    conn->close();
    return {{}, err};
  }
  {
    std::unique_lock lock(mu_);
    if (stop_.stop_requested()) {
      // Stop has already run its disconnect; nobody would close this one.
      conn->close();
      return {connectFailure(Error::make("sender stopped")), {}};
    }
    conn_ = conn;
    connected_ = true;
    authenticated_ = true;
  }
  // The handlers run on the I/O thread inside the connection's own calls, so `raw` is alive
  // whenever they use it; it only serves to recognise the connection.
  const GatewayConnection* raw = conn.get();
  conn->startReading([this, raw](std::string_view message) { handleResponse(raw, message); },
                     [this, raw](const Error& error) { onReadError(raw, error); });
  return {};
}

Error WebSocketSender::authenticate(GatewayConnection& conn) {
  if (!authData_) return Error::make("authentication data not provided");
  logger_.info("Authenticating with WebSocket gateway");
  std::string message =
      wire::buildAuthMessage(authData_->UserUUID.reveal(), authData_->AgentToken.reveal());
  if (Error err = conn.writeText(message, stop_.get_token())) {
    return Error::embed("failed to send authentication message", err);
  }
  logger_.info("Authentication message sent to gateway",
               {{"user_uuid", authData_->UserUUID}, {"token", authData_->AgentToken}});
  return {};
}

Error WebSocketSender::authenticateWithRetry() {
  for (int attempt = 1; attempt <= authRetryAttempts_; ++attempt) {
    logger_.info("Attempting WebSocket authentication", {{"attempt", attempt}});
    ConnectResult result = connect();
    if (result.connectError) {
      logger_.error("Failed to connect to WebSocket gateway",
                    {{"attempt", attempt}, {"error", result.connectError}});
      if (attempt == 1) {
        logger_.info("Connection failed, switching to cache mode");
        return Error::wrap("connection failed", result.connectError);
      }
      if (attempt < authRetryAttempts_) {
        logger_.info("Waiting before next connection attempt",
                     {{"next_attempt_in", options_.authRetryWait}});
        if (!sleepFor(options_.authRetryWait)) return Error::make("sender stopped");
      }
      continue;
    }
    if (!result.authError) {
      logger_.info("Successfully authenticated with WebSocket gateway");
      return {};
    }
    logger_.error("Failed to authenticate with WebSocket gateway",
                  {{"attempt", attempt}, {"error", result.authError}});
    disconnect();
    if (attempt >= authRetryAttempts_) {
      return Error::wrap(
          "authentication failed after " + std::to_string(authRetryAttempts_) + " attempts",
          result.authError);
    }
    logger_.info("Waiting before next authentication attempt",
                 {{"next_attempt_in", options_.authRetryWait}});
    if (!sleepFor(options_.authRetryWait)) return Error::make("sender stopped");
  }
  return Error::make("authentication failed after " + std::to_string(authRetryAttempts_) +
                     " attempts");
}

bool WebSocketSender::dropConnection(const GatewayConnection* only) {
  std::shared_ptr<GatewayConnection> old;
  {
    std::unique_lock lock(mu_);
    if (only != nullptr && conn_.get() != only) return false;
    old = std::move(conn_);
    connected_ = false;
    authenticated_ = false;
  }
  if (old) old->close();
  logger_.info("Disconnected from WebSocket gateway");
  return true;
}

void WebSocketSender::disconnect() { dropConnection(nullptr); }

void WebSocketSender::onReadError(const GatewayConnection* from, const Error& error) {
  logger_.error("WebSocket read error", {{"error", error}});
  dropConnection(from);
  recoverRecent(from);
}

void WebSocketSender::recoverRecent(const GatewayConnection* conn) {
  // At Stop the connection is closed on purpose, after everything written has gone out.
  if (cache_ == nullptr || stop_.stop_requested()) return;
  RecentSends::Batches batches = recent_.lost(conn, Clock::now());
  if (batches.empty()) return;
  std::size_t count = 0;
  for (const auto& b : batches) {
    count += b->size();
    cache_->Add(*b);
  }
  logger_.warn("Connection lost, caching the metrics sent just before",
               {{"batches", batches.size()}, {"count", count}});
}

void WebSocketSender::handleResponse(const GatewayConnection* from, std::string_view message) {
  wire::Reply reply = wire::classifyReply(message);
  switch (reply.kind) {
    case wire::ReplyKind::StatusAuthRejected:
    case wire::ReplyKind::StatusSuccess:
    case wire::ReplyKind::StatusFailure:
      logger_.debug("Received WebSocket response",
                    {{"status_code", reply.statusCode}, {"error", reply.error}});
      break;
    default:
      break;
  }
  switch (reply.kind) {
    case wire::ReplyKind::StatusAuthRejected: {
      {
        std::unique_lock lock(mu_);
        if (conn_.get() == from) authenticated_ = false;
      }
      logger_.error("Authentication failed with WebSocket gateway",
                    {{"status_code", reply.statusCode}, {"error", reply.error}});
      break;
    }
    case wire::ReplyKind::StatusSuccess:
    case wire::ReplyKind::MessageSuccess:
      logger_.debug("Metrics sent successfully via WebSocket");
      break;
    case wire::ReplyKind::StatusFailure:
      logger_.error("Failed to send metrics via WebSocket",
                    {{"status_code", reply.statusCode}, {"error", reply.error}});
      break;
    case wire::ReplyKind::MessageFailure:
      logger_.error("Failed to send metrics via WebSocket", {{"message", reply.message}});
      break;
    case wire::ReplyKind::Unclassified:
      logger_.debug("Received WebSocket response", {{"response", message}});
      break;
    case wire::ReplyKind::Unparsable:
      logger_.error("Failed to parse WebSocket response",
                    {{"error", Error::make(reply.parseError)}});
      break;
  }
}

// ---- sending ----

void WebSocketSender::Start() {
  logger_.info("Starting WebSocket sender");
  dialer_ = std::make_unique<GatewayDialer>(
      DialerOptions{timeout_, options_.caFile, options_.maxReplyBytes});
  Error err = authenticateWithRetry();
  if (stop_.stop_requested()) return;  // stopped while starting: nothing to run
  if (err) {
    if (err.text().find("connection failed") != std::string::npos) {
      logger_.warn("WebSocket connection failed, starting in cache mode", {{"error", err}});
    } else {
      logger_.fatal("Failed to authenticate with WebSocket gateway after all retry attempts",
                    {{"error", err}});
    }
  }
  if (cache_ != nullptr) retryTask_ = std::jthread([this] { retryCachedMetrics(); });
  worker_ = std::jthread([this] { processMetrics(); });
}

void WebSocketSender::Stop() {
  logger_.info("Stopping WebSocket sender");
  stop_.request_stop();
  disconnect();
}

void WebSocketSender::SendMetrics(MetricBatch batch) {
  const std::size_t count = batch.size();
  logger_.debug("Received metrics for WebSocket sending", {{"count", count}});
  if (metricsChan_.tryPush(batch)) {
    logger_.debug("Queued metrics for WebSocket sending", {{"count", count}});
  } else {
    logger_.warn("WebSocket metrics channel full, dropping metrics");
  }
}

void WebSocketSender::cacheBatch(MetricBatch batch) {
  if (cache_ != nullptr) cache_->Add(std::move(batch));
}

void WebSocketSender::processMetrics() {
  std::stop_token stop = stop_.get_token();
  while (std::optional<MetricBatch> batch = metricsChan_.pop(stop)) {
    if (stop.stop_requested()) return;  // what is still queued at Stop is neither sent nor cached
    if (!isConnected()) {
      logger_.warn("WebSocket not connected, attempting to reconnect");
      ConnectResult result = connect();
      if (result.connectError) {
        logger_.error("Failed to reconnect", {{"error", result.connectError}});
        cacheBatch(std::move(*batch));
        continue;
      }
      if (result.authError) {
        logger_.error("Failed to authenticate after reconnection", {{"error", result.authError}});
        disconnect();
        cacheBatch(std::move(*batch));
        continue;
      }
    }
    auto sent = std::make_shared<MetricBatch>(std::move(*batch));
    std::span<const TimeSeries> one[] = {*sent};
    if (Error err = sendMetrics(workerEncoder_, one, sent->size(), {sent})) {
      logger_.error("Failed to send metrics via WebSocket", {{"error", err}});
      cacheBatch(std::move(*sent));  // a failed send leaves the batch to this task alone
    }
  }
}

Error WebSocketSender::sendMetrics(wire::EnvelopeEncoder& encoder, Parts parts,
                                   std::size_t seriesCount, RecentSends::Batches keep) {
  std::shared_ptr<GatewayConnection> conn;
  {
    std::shared_lock lock(mu_);
    if (connected_) conn = conn_;
  }
  if (!conn) return Error::make("WebSocket not connected");
  auto envelope = encoder.encode(parts);
  if (!envelope) return envelope.error();
  logger_.debug(
      "Sending metrics via WebSocket",
      {{"type", "metrics"}, {"metrics", seriesCount}, {"size", envelope->compressedSize}});
  RecentSends::Ticket ticket = 0;
  if (cache_ != nullptr) {
    ticket = recent_.add(conn.get(), std::move(keep), Clock::now());
    if (ticket == 0) return Error::make("WebSocket connection lost");
  }
  Error err = conn->writeText(envelope->json, stop_.get_token());
  if (ticket != 0) {
    if (err) {
      recent_.failed(ticket);
    } else if (!recent_.written(ticket, Clock::now())) {
      return Error::make("WebSocket connection lost");
    }
  }
  return err;
}

WebSocketSender::RetryOutcome WebSocketSender::sendMetricsWithRetry(
    Parts parts, std::size_t seriesCount, const RecentSends::Batches& keep) {
  for (int attempt = 1; attempt <= maxRetries_; ++attempt) {
    Error err = sendMetrics(retryEncoder_, parts, seriesCount, keep);
    if (!err) return RetryOutcome::Sent;
    logger_.warn("Failed to send metrics via WebSocket, retrying",
                 {{"attempt", attempt}, {"error", err}});
    disconnect();
    if (!sleepFor(attempt * options_.retryBackoffUnit)) return RetryOutcome::Stopped;
    ConnectResult result = connect();
    if (result.connectError) {
      logger_.error("Failed to reconnect", {{"error", result.connectError}});
    } else if (result.authError) {
      logger_.error("Failed to authenticate after reconnection", {{"error", result.authError}});
      disconnect();
    }
    if (stop_.stop_requested()) return RetryOutcome::Stopped;
  }
  return RetryOutcome::Failed;
}

void WebSocketSender::retryCachedMetrics() {
  // Validation keeps the interval at one second or more; never spin on a zero period.
  const Duration period = std::max<Duration>(
      options_.retryPeriod > Duration::zero() ? options_.retryPeriod : retryInterval_,
      std::chrono::milliseconds(1));
  Clock::time_point tick = Clock::now() + period;
  while (sleepUntil(tick)) {
    if (std::size_t size = cache_->Size(); size > 0) {
      logger_.debug("Retrying cached metrics via WebSocket", {{"cache_size", size}});
      retrySendCachedMetrics();
    }
    tick = nextRetryTick(tick, Clock::now(), period);
  }
}

void WebSocketSender::retrySendCachedMetrics() {
  if (cache_ == nullptr) return;
  Result<CachedSeries> cached = cache_->Get();
  if (!cached) {
    logger_.error("Failed to get cached metrics", {{"error", cached.error()}});
    return;
  }
  const std::size_t count = cached->seriesCount();
  if (count == 0) return;
  logger_.info("Retrying to send cached metrics via WebSocket", {{"count", count}});

  if (!isConnected()) {
    ConnectResult result = connect();
    if (result.connectError) {
      logger_.error("Failed to reconnect for cached metrics", {{"error", result.connectError}});
      return;
    }
    if (result.authError) {
      logger_.error("Failed to authenticate after reconnection", {{"error", result.authError}});
      disconnect();
      return;
    }
  }

  // All cached batches, oldest first, as one WriteRequest.
  std::vector<std::span<const TimeSeries>> parts;
  parts.reserve(cached->batches.size());
  for (const auto& batch : cached->batches) parts.emplace_back(*batch);

  switch (sendMetricsWithRetry(parts, count, cached->batches)) {
    case RetryOutcome::Sent:
      cache_->RemoveSent(*cached);
      logger_.info("Successfully sent cached metrics via WebSocket");
      return;
    case RetryOutcome::Stopped:
      return;  // a stopped sender keeps the cache and never ends the process
    case RetryOutcome::Failed:
      if (stop_.stop_requested()) return;
      logger_.fatal("Failed to send cached metrics after max retry attempts - agent will stop",
                    {{"max_retry_attempts", maxRetries_},
                     {"retry_interval", retryInterval_},
                     {"cache_size", cache_->Size()},
                     {"metrics_count", count}});
  }
}

bool WebSocketSender::sleepUntil(Clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token stop = stop_.get_token();
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace halvern
