// The agent's sender: a worker that sends every queued batch as one envelope over the gateway
// connection (reconnecting and re-authenticating on demand), the metric cache as the fallback
// for batches that cannot be sent, and a task that periodically sends the whole cache.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "cache/metric_cache.h"
#include "common/bounded_queue.h"
#include "common/duration.h"
#include "common/logger.h"
#include "common/metric_types.h"
#include "config/auth.h"
#include "sender/gateway_connection.h"
#include "sender/gateway_url.h"
#include "sender/recent_sends.h"
#include "sender/sender_interface.h"
#include "wire/wire_format.h"

namespace halvern {

// The sender's waits and trust store; the defaults are the production values.
struct SenderOptions {
  // Wait between two start-up authentication attempts.
  Duration authRetryWait = std::chrono::seconds(60);
  // sendMetricsWithRetry waits i times this after its i-th failed attempt.
  Duration retryBackoffUnit = std::chrono::seconds(1);
  // Period of the cached-metrics retry; zero: the configured retry interval.
  Duration retryPeriod = Duration::zero();
  // PEM trust anchors for a wss gateway; empty: the system's trusted roots.
  std::string caFile;
  // The largest reply accepted; a bigger one is a read error and ends the connection.
  std::uint64_t maxReplyBytes = kMaxReplyBytes;
  // When the gateway ends a connection, the batches written on it this recently (and within the
  // network timeout) go back to the cache. A close reaches the agent one round trip after the
  // gateway acted; a second covers any sane round trip without holding many batches in memory.
  Duration resendWindow = std::chrono::seconds(1);
};

class WebSocketSender : public SenderInterface {
 public:
  static constexpr std::size_t kQueueCapacity = 100;

  // `cache` may be null (the cache is switched off); it must outlive the sender. `authData` is
  // shared because the manager keeps the same record for labelling every batch.
  WebSocketSender(std::string url, Duration timeout, MetricCache* cache, int retryIntervalSeconds,
                  int maxRetries, Logger& logger, std::shared_ptr<const AuthData> authData,
                  int authRetryAttempts, SenderOptions options = {});
  // Stops the tasks if Stop was not called, joins them, then closes the connection. Returns
  // within about one network timeout at worst: every wait of the tasks watches the stop signal.
  ~WebSocketSender() override;
  WebSocketSender(const WebSocketSender&) = delete;
  WebSocketSender& operator=(const WebSocketSender&) = delete;

  BoundedQueue<MetricBatch>& GetMetricsChannel() override { return metricsChan_; }
  void SendMetrics(MetricBatch batch) override;
  void Start() override;
  void Stop() override;

  bool isConnected() const;
  // Whether an AuthMessage went out on the current connection and was not rejected since.
  bool isAuthenticated() const;

 private:
  // Opening a connection has two ways to fail: the dial, or the AuthMessage on the new
  // connection (which is then closed again, never used).
  struct ConnectResult {
    Error connectError;
    Error authError;
  };
  enum class RetryOutcome { Sent, Failed, Stopped };
  using Parts = std::span<const std::span<const TimeSeries>>;

  ConnectResult connect();
  Error authenticate(GatewayConnection& conn);
  Error authenticateWithRetry();
  void disconnect();
  // Tears the connection down only while `only` is still the current one (a reader of a
  // replaced connection must leave the new one alone). Returns whether it did.
  bool dropConnection(const GatewayConnection* only);
  void handleResponse(const GatewayConnection* from, std::string_view message);
  void onReadError(const GatewayConnection* from, const Error& error);

  void processMetrics();
  // `keep` holds the batches behind `parts`: with a cache, they are remembered for a while after
  // the write (see RecentSends). A write that ends after its connection was lost has failed.
  Error sendMetrics(wire::EnvelopeEncoder& encoder, Parts parts, std::size_t seriesCount,
                    RecentSends::Batches keep);
  RetryOutcome sendMetricsWithRetry(Parts parts, std::size_t seriesCount,
                                    const RecentSends::Batches& keep);
  // The gateway ended `conn`: what was written on it just before goes back to the cache.
  void recoverRecent(const GatewayConnection* conn);
  void retryCachedMetrics();
  void retrySendCachedMetrics();
  void cacheBatch(MetricBatch batch);
  // False when the stop signal came first.
  bool sleepUntil(std::chrono::steady_clock::time_point deadline);
  bool sleepFor(Duration d) { return sleepUntil(std::chrono::steady_clock::now() + d); }

  const std::string endpoint_;
  const Result<GatewayUrl> url_;  // a malformed URL fails every dial with its parse error
  BoundedQueue<MetricBatch> metricsChan_{kQueueCapacity};
  Logger& logger_;
  std::stop_source stop_;
  MetricCache* const cache_;
  const Duration retryInterval_;
  const int maxRetries_;
  const std::shared_ptr<const AuthData> authData_;
  const int authRetryAttempts_;
  const Duration timeout_;
  const SenderOptions options_;
  RecentSends recent_;  // used only with a cache

  // Guards conn_, connected_ and authenticated_. Never held while waiting for the I/O thread,
  // whose reply reader takes it too.
  mutable std::shared_mutex mu_;
  std::shared_ptr<GatewayConnection> conn_;
  bool connected_ = false;
  bool authenticated_ = false;
  // One dial (and its AuthMessage) at a time; held while waiting for the I/O thread.
  std::mutex dialMu_;

  std::unique_ptr<GatewayDialer> dialer_;  // built by Start; outlives every connection
  wire::EnvelopeEncoder workerEncoder_;    // the worker's only
  wire::EnvelopeEncoder retryEncoder_;     // the retry task's only
  std::jthread retryTask_;
  std::jthread worker_;
};

std::unique_ptr<WebSocketSender> NewWebSocketSender(std::string url, Duration timeout,
                                                    MetricCache* cache, int retryIntervalSeconds,
                                                    int maxRetries, Logger& logger,
                                                    std::shared_ptr<const AuthData> authData,
                                                    int authRetryAttempts,
                                                    SenderOptions options = {});

}  // namespace halvern
