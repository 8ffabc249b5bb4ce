#include "sender/websocket_sender.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_cache.h"
#include "support/capturing_sink.h"
#include "support/gateway/envelope_decoder.h"
#include "support/gateway/test_gateway.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::Frame;
using test::TestGateway;
using Clock = std::chrono::steady_clock;

constexpr const char* kAuthJson = R"({"type":"auth","user_uuid":"user-1","agent_token":"token-1"})";

// Captures every entry; can echo it to stderr (where death tests look) and run a hook once, on
// the first entry with a given message, on the thread that logs it and outside any lock.
class HookedSink : public LogSink {
 public:
  void write(const LogEntry& entry, std::string_view line) override {
    captured.write(entry, line);
    if (echo) (void)!::write(STDERR_FILENO, line.data(), line.size());
    if (hook && entry.message == hookMessage && !fired.exchange(true)) hook();
  }
  void hookOn(std::string message, std::function<void()> f) {
    hookMessage = std::move(message);
    hook = std::move(f);
  }

  test::CapturingSink captured;
  bool echo = false;

 private:
  std::string hookMessage;
  std::function<void()> hook;
  std::atomic<bool> fired{false};
};

struct HookedLog {
  HookedSink sink;
  Logger logger{sink};
  HookedLog() { logger.setLevel(LogLevel::Debug); }
};

std::shared_ptr<const AuthData> testAuth() {
  return std::make_shared<const AuthData>(
      AuthData{Secret("user-1"), Secret("token-1"), Secret("machine-1")});
}

struct Params {
  Duration timeout = 2s;
  int retryIntervalSeconds = 30;
  int maxRetries = 3;
  int authAttempts = 1;
  bool withAuth = true;
  SenderOptions options = [] {
    SenderOptions o;
    o.authRetryWait = 10ms;
    o.retryBackoffUnit = 10ms;
    o.retryPeriod = 1h;  // no cached retry unless a test asks for one
    return o;
  }();
};

std::unique_ptr<WebSocketSender> makeSender(const std::string& url, MetricCache* cache,
                                            Logger& logger, const Params& p = {}) {
  return NewWebSocketSender(url, p.timeout, cache, p.retryIntervalSeconds, p.maxRetries, logger,
                            p.withAuth ? testAuth() : nullptr, p.authAttempts, p.options);
}

MetricBatch makeBatch(const std::string& name, int n) {
  MetricBatch batch;
  for (int i = 0; i < n; ++i) {
    batch.push_back({{{"__name__", "halvern_" + name},
                      {"cpu", std::to_string(i)},
                      {"instance", "host-a"},
                      {"job", kJobName},
                      {"user_uuid", "user-1"},
                      {"machine_id", "machine-1"}},
                     {{i + 0.5, 1700000000000 + i}}});
  }
  return batch;
}

// Random label text, so that Snappy cannot shrink the envelope below `bytes`.
MetricBatch incompressibleBatch(std::size_t bytes) {
  std::mt19937_64 rng(42);
  constexpr std::size_t kPerSeries = 4096;
  MetricBatch batch;
  for (std::size_t done = 0; done < bytes; done += kPerSeries) {
    std::string value(kPerSeries, '0');
    for (std::size_t i = 0; i < kPerSeries; i += 16) {
      std::uint64_t bits = rng();
      for (std::size_t k = 0; k < 16; ++k, bits >>= 4) value[i + k] = "0123456789abcdef"[bits & 15];
    }
    batch.push_back({{{"__name__", "halvern_noise"}, {"v", std::move(value)}}, {{1, 1}}});
  }
  return batch;
}

MetricBatch seriesOf(const test::ReceivedMessage& m) {
  auto env = test::decodeEnvelope(m.payload);
  EXPECT_TRUE(env.ok()) << env.error().text();
  return env.ok() ? env->series : MetricBatch{};
}

MetricBatch concat(std::initializer_list<MetricBatch> parts) {
  MetricBatch out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class WebSocketSenderTest : public ::testing::Test {
 protected:
  std::unique_ptr<WebSocketSender> sender(const std::string& url, MetricCache* cache,
                                          const Params& p = {}) {
    return makeSender(url, cache, log.logger, p);
  }
  test::CapturingSink& logs() { return log.sink.captured; }
  test::CapturedEntry last(const std::string& message) {
    auto entries = logs().withMessage(message);
    if (entries.empty()) {
      ADD_FAILURE() << "no log entry \"" << message << "\"";
      return {};
    }
    return entries.back();
  }
  std::vector<std::string> messagesLogged() {
    std::vector<std::string> out;
    for (const auto& e : logs().entries()) out.push_back(e.message);
    return out;
  }

  HookedLog log;
  TestGateway gateway;
};

TEST_F(WebSocketSenderTest, AuthenticatesFirstThenSendsTheBatchAsOneEnvelope) {
  auto s = sender(gateway.url(), nullptr);
  s->Start();
  EXPECT_TRUE(s->isConnected());
  EXPECT_TRUE(s->isAuthenticated());
  EXPECT_EQ(messagesLogged(), (std::vector<std::string>{
                                  "Starting WebSocket sender",
                                  "Attempting WebSocket authentication",
                                  "Connecting to WebSocket gateway",
                                  "Successfully connected to WebSocket gateway",
                                  "Authenticating with WebSocket gateway",
                                  "Authentication message sent to gateway",
                                  "Successfully authenticated with WebSocket gateway",
                              }));
  EXPECT_EQ(last("Attempting WebSocket authentication").field("attempt"), "1");
  EXPECT_EQ(last("Connecting to WebSocket gateway").field("endpoint"), gateway.url());
  auto sent = last("Authentication message sent to gateway");
  EXPECT_EQ(sent.field("user_uuid"), "[MASKED]");
  EXPECT_EQ(sent.field("token"), "[MASKED]");

  // Labels stay in the batch's order (not sorted); a zero value and time survive the trip.
  MetricBatch batch = makeBatch("cpu_seconds_total", 1);
  batch.push_back({{{"__name__", "halvern_up"}, {"zeta", "z"}, {"alpha", "a"}}, {{0, 0}}});
  s->SendMetrics(batch);
  ASSERT_TRUE(gateway.waitForMessages(2));
  auto msgs = gateway.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].payload, kAuthJson);
  EXPECT_FALSE(msgs[0].binary);
  EXPECT_FALSE(msgs[1].binary);
  auto env = test::decodeEnvelope(msgs[1].payload);
  ASSERT_TRUE(env.ok()) << env.error().text();
  EXPECT_EQ(env->type, "metrics");
  EXPECT_EQ(env->method, "POST");
  EXPECT_EQ(env->path, "api/v1/write");
  EXPECT_EQ(env->headers,
            (std::map<std::string, std::string>{{"Content-Type", "application/x-protobuf"},
                                                {"X-Prometheus-Remote-Write-Version", "0.1.0"}}));
  EXPECT_EQ(env->series, batch);

  ASSERT_TRUE(logs().waitFor("Sending metrics via WebSocket"));
  auto sending = last("Sending metrics via WebSocket");
  EXPECT_EQ(sending.field("type"), "metrics");
  EXPECT_EQ(sending.field("metrics"), "2");
  EXPECT_EQ(sending.field("size"), std::to_string(env->compressedSize));

  // The upgrade carries exactly what RFC 6455 needs: no agent, extension or subprotocol.
  auto handshakes = gateway.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, "/");
  std::vector<std::string> names;
  for (const auto& [name, value] : handshakes[0].headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    names.push_back(lower);
    if (lower == "host") {
      EXPECT_EQ(value, "127.0.0.1:" + std::to_string(gateway.port()));
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));

  EXPECT_EQ(logs().text().find("token-1"), std::string::npos);
}

TEST_F(WebSocketSenderTest, DialsWsAndHttpUrlsKeepingPathAndQuery) {
  struct Case {
    const char* scheme;
    const char* path;
    const char* target;
  };
  const Case cases[] = {{"ws", "/ingest?tenant=7", "/ingest?tenant=7"}, {"http", "", "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    TestGateway gw;
    auto s = sender(gw.url(c.scheme, c.path), nullptr);
    s->Start();
    ASSERT_TRUE(gw.waitForMessages(1));
    EXPECT_EQ(gw.messages()[0].payload, kAuthJson);
    ASSERT_EQ(gw.handshakes().size(), 1u);
    EXPECT_EQ(gw.handshakes()[0].target, c.target);
  }
}

TEST_F(WebSocketSenderTest, EveryReplyKindIsLogged) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Frame reply;
    const char* message;  // the line the reply ends in
    LogLevel level;
    Fields fields;
    const char* statusCode;  // status replies are first logged as received, with their status
  };
  const Case cases[] = {
      {"200",
       Frame::text(R"({"status_code":200})"),
       "Metrics sent successfully via WebSocket",
       LogLevel::Debug,
       {},
       "200"},
      {"204 as a binary frame",
       Frame::bin(R"({"status_code":204,"request_id":"r"})"),
       "Metrics sent successfully via WebSocket",
       LogLevel::Debug,
       {},
       "204"},
      {"500 despite a success message",
       Frame::text(R"({"status_code":500,"error":"disk full","message":"success"})"),
       "Failed to send metrics via WebSocket",
       LogLevel::Error,
       {{"status_code", "500"}, {"error", "disk full"}},
       "500"},
      {"auth acknowledgement",
       Frame::text(R"({"message":"Authentication successful"})"),
       "Metrics sent successfully via WebSocket",
       LogLevel::Debug,
       {},
       nullptr},
      {"message failure",
       Frame::text(R"({"status_code":0,"message":"quota exceeded"})"),
       "Failed to send metrics via WebSocket",
       LogLevel::Error,
       {{"message", "quota exceeded"}},
       nullptr},
      {"unclassified",
       Frame::text(R"({"status_code":"200"})"),
       "Received WebSocket response",
       LogLevel::Debug,
       {{"response", R"({"status_code":"200"})"}},
       nullptr},
      {"unparsable",
       Frame::text("<html>"),
       "Failed to parse WebSocket response",
       LogLevel::Error,
       {},
       nullptr},
  };
  auto s = sender(gateway.url(), nullptr);
  s->Start();
  ASSERT_TRUE(gateway.waitForMessages(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs().clear();
    gateway.push(c.reply);
    ASSERT_TRUE(logs().waitFor(c.message));
    auto entry = last(c.message);
    EXPECT_EQ(entry.level, c.level);
    for (const auto& [key, value] : c.fields) EXPECT_EQ(entry.field(key), value) << key;
    if (c.statusCode != nullptr) {
      auto received = logs().withMessage("Received WebSocket response");
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].field("status_code"), c.statusCode);
    }
    if (c.level == LogLevel::Error && c.fields.empty()) {
      EXPECT_FALSE(entry.field("error").value_or("").empty());
    }
  }
  // No reply touches the connection.
  EXPECT_TRUE(s->isConnected());
  EXPECT_EQ(gateway.connections(), 1u);
}

TEST_F(WebSocketSenderTest, ARejectedAuthenticationKeepsTheConnection) {
  for (const char* status : {"401", "403"}) {
    SCOPED_TRACE(status);
    logs().clear();
    TestGateway gw;
    gw.replyToEach(
        Frame::text(std::string(R"({"status_code":)") + status + R"(,"error":"invalid token"})"));
    auto s = sender(gw.url(), nullptr);
    s->Start();
    ASSERT_TRUE(logs().waitFor("Authentication failed with WebSocket gateway"));
    auto entry = last("Authentication failed with WebSocket gateway");
    EXPECT_EQ(entry.level, LogLevel::Error);
    EXPECT_EQ(entry.field("status_code"), status);
    EXPECT_EQ(entry.field("error"), "invalid token");
    EXPECT_FALSE(s->isAuthenticated());
    EXPECT_TRUE(s->isConnected());

    // Sending goes on over the same connection, with no new AuthMessage.
    s->SendMetrics(makeBatch("after_reject", 1));
    ASSERT_TRUE(gw.waitForMessages(2));
    auto msgs = gw.messages();
    EXPECT_EQ(msgs[1].connection, 0u);
    EXPECT_EQ(seriesOf(msgs[1]), makeBatch("after_reject", 1));
    EXPECT_EQ(gw.connections(), 1u);
  }
}

TEST_F(WebSocketSenderTest, AReplyAboveTheSizeLimitIsAReadError) {
  Params p;
  p.options.maxReplyBytes = 4096;
  auto s = sender(gateway.url(), nullptr, p);
  s->Start();
  ASSERT_TRUE(gateway.waitForMessages(1));
  gateway.push(Frame::bin(std::string(4096, 'x')));
  ASSERT_TRUE(logs().waitFor("Failed to parse WebSocket response"));
  EXPECT_TRUE(s->isConnected());

  gateway.push(Frame::bin(std::string(4097, 'x')));
  ASSERT_TRUE(logs().waitFor("Disconnected from WebSocket gateway"));
  auto entry = last("WebSocket read error");
  EXPECT_NE(entry.field("error").value_or("").find("limit"), std::string::npos)
      << entry.field("error").value_or("");
  EXPECT_FALSE(s->isConnected());
}

TEST_F(WebSocketSenderTest, StartsInCacheModeWhenTheGatewayIsAbsent) {
  gateway.refuseConnections();
  test::FakeCache cache;
  Params p;
  p.authAttempts = 5;
  p.options.authRetryWait = 1h;  // a wait would hang the test: the first failure must end Start
  auto s = sender(gateway.url(), &cache, p);
  s->Start();
  EXPECT_FALSE(s->isConnected());
  EXPECT_EQ(logs().count("Attempting WebSocket authentication"), 1u);
  EXPECT_EQ(logs().count("Waiting before next connection attempt"), 0u);
  EXPECT_EQ(last("Failed to connect to WebSocket gateway").field("attempt"), "1");
  EXPECT_EQ(logs().count("Connection failed, switching to cache mode"), 1u);
  auto warn = last("WebSocket connection failed, starting in cache mode");
  EXPECT_EQ(warn.level, LogLevel::Warn);
  EXPECT_EQ(
      warn.field("error").value_or("").rfind(
          "connection failed: failed to connect to WebSocket gateway: dial tcp 127.0.0.1:", 0),
      0u)
      << warn.field("error").value_or("");

  // The sender runs on: a batch tries to reconnect, fails and goes to the cache.
  s->SendMetrics(makeBatch("cpu", 2));
  ASSERT_TRUE(cache.waitForSize(1));
  EXPECT_EQ(cache.contents()[0], makeBatch("cpu", 2));
  EXPECT_EQ(logs().count("WebSocket not connected, attempting to reconnect"), 1u);
  EXPECT_EQ(logs().count("Failed to reconnect"), 1u);
}

TEST_F(WebSocketSenderTest, ReconnectsAfterALostConnectionAndAuthenticatesFirst) {
  test::FakeCache cache;
  auto s = sender(gateway.url(), &cache);
  s->Start();
  gateway.closeAfter(2);  // the AuthMessage and one envelope
  s->SendMetrics(makeBatch("first", 1));
  ASSERT_TRUE(logs().waitFor("Disconnected from WebSocket gateway"));
  EXPECT_EQ(logs().count("WebSocket read error"), 1u);
  EXPECT_FALSE(s->isConnected());

  gateway.closeAfter(0);
  s->SendMetrics(makeBatch("second", 1));
  ASSERT_TRUE(gateway.waitForMessages(4));
  EXPECT_EQ(logs().count("WebSocket not connected, attempting to reconnect"), 1u);
  auto second = gateway.messagesOf(1);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].payload, kAuthJson);
  EXPECT_EQ(seriesOf(second[1]), makeBatch("second", 1));
  // The gateway ended the connection right after "first": nothing tells whether it was read, so
  // it waits in the cache to be sent again.
  auto cached = cache.Get();
  ASSERT_TRUE(cached.ok());
  ASSERT_EQ(cached->batches.size(), 1u);
  EXPECT_EQ(*cached->batches[0], makeBatch("first", 1));
}

TEST_F(WebSocketSenderTest, BatchesWrittenJustBeforeTheGatewayEndsTheConnectionGoBackToTheCache) {
  test::FakeCache cache;
  Params p;
  p.timeout = 1s;  // also how long a written batch is remembered
  auto s = sender(gateway.url(), &cache, p);
  gateway.stopReading(true);  // what the sender writes stays unread in the gateway's socket
  s->Start();
  auto sendAndWaitWritten = [&](const char* name, std::size_t sends) {
    s->SendMetrics(makeBatch(name, 2));
    // The worker logs each send before writing it; the next log line means this write is done.
    s->SendMetrics(makeBatch("marker", 1));
    ASSERT_TRUE(logs().waitFor("Sending metrics via WebSocket", sends + 1));
  };
  sendAndWaitWritten("old", 1);
  std::this_thread::sleep_for(1500ms);  // "old" and the first marker leave the window
  sendAndWaitWritten("recent", 3);
  EXPECT_EQ(cache.Size(), 0u) << "the writes themselves succeeded";

  gateway.dropConnections();  // unread data: the connection ends with a reset
  ASSERT_TRUE(logs().waitFor("Connection lost, caching the metrics sent just before"));
  auto cached = cache.Get();
  ASSERT_TRUE(cached.ok());
  std::vector<MetricBatch> batches;
  for (const auto& b : cached->batches) batches.push_back(*b);
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches[0], makeBatch("recent", 2));
  for (const auto& b : batches) EXPECT_NE(b, makeBatch("old", 2));
  EXPECT_EQ(last("Connection lost, caching the metrics sent just before").level, LogLevel::Warn);
}

TEST_F(WebSocketSenderTest, CachedRetrySendsTheWholeCacheAsOneEnvelopeAfterAuthenticating) {
  gateway.refuseConnections();
  test::FakeCache cache;
  Params p;
  p.options.retryPeriod = 50ms;
  auto s = sender(gateway.url(), &cache, p);
  s->Start();
  s->SendMetrics(makeBatch("older", 2));
  s->SendMetrics(makeBatch("newer", 1));
  ASSERT_TRUE(cache.waitForSize(2));

  gateway.acceptConnections();
  ASSERT_TRUE(logs().waitFor("Successfully sent cached metrics via WebSocket"));
  ASSERT_TRUE(gateway.waitForMessages(2));
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(last("Retrying to send cached metrics via WebSocket").field("count"), "3");
  auto msgs = gateway.messagesOf(0);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].payload, kAuthJson);
  EXPECT_EQ(seriesOf(msgs[1]), concat({makeBatch("older", 2), makeBatch("newer", 1)}));
  EXPECT_EQ(gateway.connections(), 1u);
}

TEST_F(WebSocketSenderTest, ARetriedSendReconnectsAndAuthenticatesFirst) {
  test::FakeCache cache;
  cache.Add(makeBatch("cached", 2));
  Params p;
  p.options.retryPeriod = 50ms;
  // The connection dies between the cached retry's check and its write.
  log.sink.hookOn("Sending metrics via WebSocket", [&] {
    gateway.dropConnections();
    logs().waitFor("Disconnected from WebSocket gateway");
  });
  auto s = sender(gateway.url(), &cache, p);
  s->Start();
  ASSERT_TRUE(logs().waitFor("Successfully sent cached metrics via WebSocket"));
  ASSERT_TRUE(gateway.waitForMessages(3));
  auto retrying = last("Failed to send metrics via WebSocket, retrying");
  EXPECT_EQ(retrying.level, LogLevel::Warn);
  EXPECT_EQ(retrying.field("attempt"), "1");
  auto msgs = gateway.messagesOf(1);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].payload, kAuthJson);
  EXPECT_EQ(seriesOf(msgs[1]), makeBatch("cached", 2));
  EXPECT_EQ(cache.Size(), 0u);
}

TEST_F(WebSocketSenderTest, WssVerifiesTheGatewayCertificateAndName) {
  struct Case {
    const char* name;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ips;
    bool trustGateway;
    const char* scheme;
    bool accepted;
  };
  const Case cases[] = {
      {"untrusted self-signed", {"localhost"}, {"127.0.0.1"}, false, "wss", false},
      {"trusted", {"localhost"}, {"127.0.0.1"}, true, "wss", true},
      {"https dialled as wss", {"localhost"}, {"127.0.0.1"}, true, "https", true},
      {"trusted, issued for another name", {"gateway.example"}, {}, true, "wss", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs().clear();
    TestGateway gw(test::GatewayOptions{true, c.dnsNames, c.ips});
    Params p;
    if (c.trustGateway) p.options.caFile = gw.caFile();
    auto s = sender(gw.url(c.scheme), nullptr, p);
    s->Start();
    EXPECT_EQ(s->isConnected(), c.accepted);
    if (c.accepted) {
      ASSERT_TRUE(gw.waitForMessages(1));
      EXPECT_EQ(gw.messages()[0].payload, kAuthJson);
    } else {
      std::string error =
          last("WebSocket connection failed, starting in cache mode").field("error").value_or("");
      EXPECT_NE(error.find("tls handshake: certificate verify failed"), std::string::npos) << error;
      EXPECT_EQ(gw.connections(), 0u);
    }
  }
}

TEST_F(WebSocketSenderTest, AStalledUpgradeEndsAtTheTimeout) {
  gateway.stallHandshakes(true);
  Params p;
  p.timeout = 200ms;
  auto s = sender(gateway.url(), nullptr, p);
  s->Start();
  EXPECT_EQ(last("WebSocket connection failed, starting in cache mode").field("error"),
            "connection failed: failed to connect to WebSocket gateway: websocket handshake: i/o "
            "timeout");
  EXPECT_EQ(gateway.accepted(), 1u);
}

TEST_F(WebSocketSenderTest, AWriteTheGatewayNeverReadsFailsAtTheTimeout) {
  gateway.stopReading(true);
  test::FakeCache cache;
  Params p;
  p.timeout = 300ms;
  auto s = sender(gateway.url(), &cache, p);
  s->Start();  // the AuthMessage still fits in the socket buffers
  ASSERT_TRUE(s->isConnected());
  s->SendMetrics(incompressibleBatch(8 << 20));
  ASSERT_TRUE(logs().waitFor("Failed to send metrics via WebSocket", 1, 60s));
  EXPECT_EQ(last("Failed to send metrics via WebSocket").field("error"), "write: i/o timeout");
  EXPECT_TRUE(cache.waitForSize(1));
  EXPECT_TRUE(logs().waitFor("Disconnected from WebSocket gateway"));
}

TEST_F(WebSocketSenderTest, StopClosesTheConnectionAndAbandonsQueuedBatches) {
  auto s = sender(gateway.url(), nullptr);
  s->Start();
  ASSERT_TRUE(gateway.waitForOpenConnections(1));
  logs().clear();
  s->Stop();
  EXPECT_EQ(messagesLogged().front(), "Stopping WebSocket sender");
  EXPECT_FALSE(s->isConnected());
  EXPECT_TRUE(gateway.waitForOpenConnections(0));
  // The reader sees its connection closed, logs that, and leaves the state to Stop's disconnect.
  ASSERT_TRUE(logs().waitFor("WebSocket read error"));
  s->SendMetrics(makeBatch("late", 1));
  s.reset();
  EXPECT_EQ(logs().count("Disconnected from WebSocket gateway"), 1u);
  EXPECT_EQ(gateway.messages().size(), 1u);
  EXPECT_EQ(gateway.connections(), 1u);
}

TEST_F(WebSocketSenderTest, StopDoesNotWaitForABlockedWriteOrAStalledReconnect) {
  Params p;
  p.timeout = 120s;  // far beyond the test's patience: Stop must not sit it out
  {
    SCOPED_TRACE("blocked write");
    TestGateway gw;
    gw.stopReading(true);
    auto s = sender(gw.url(), nullptr, p);
    s->Start();
    s->SendMetrics(incompressibleBatch(8 << 20));
    ASSERT_TRUE(logs().waitFor("Sending metrics via WebSocket", 1, 60s));
    auto start = Clock::now();
    s->Stop();
    s.reset();
    EXPECT_LT(Clock::now() - start, 30s);
  }
  {
    SCOPED_TRACE("stalled reconnect");
    logs().clear();
    auto s = sender(gateway.url(), nullptr, p);
    s->Start();
    gateway.stallHandshakes(true);
    gateway.dropConnections();
    ASSERT_TRUE(logs().waitFor("Disconnected from WebSocket gateway"));
    s->SendMetrics(makeBatch("cpu", 1));
    ASSERT_TRUE(gateway.waitForAccepted(2));  // the worker's dial now waits for the upgrade
    auto start = Clock::now();
    s->Stop();
    s.reset();
    EXPECT_LT(Clock::now() - start, 30s);
  }
}

TEST_F(WebSocketSenderTest, AFullQueueDropsWithoutBlocking) {
  auto s = sender(gateway.url(), nullptr);  // not started: nothing drains the queue
  for (std::size_t i = 0; i <= WebSocketSender::kQueueCapacity; ++i) {
    s->SendMetrics(makeBatch("q", 1));
  }
  EXPECT_EQ(s->GetMetricsChannel().size(), WebSocketSender::kQueueCapacity);
  EXPECT_EQ(logs().count("Queued metrics for WebSocket sending"), WebSocketSender::kQueueCapacity);
  EXPECT_EQ(logs().count("WebSocket metrics channel full, dropping metrics"), 1u);
}

// ---- paths that end the process ----

void startWithoutAttempts() {
  HookedLog log;
  log.sink.echo = true;
  TestGateway gw;
  Params p;
  p.authAttempts = 0;
  auto s = makeSender(gw.url(), nullptr, log.logger, p);
  s->Start();
}

// The first connection succeeds but the AuthMessage cannot be built; then the gateway goes away.
void startWithAuthenticationFailures() {
  HookedLog log;
  log.sink.echo = true;
  TestGateway gw;
  log.sink.hookOn("Waiting before next authentication attempt", [&] { gw.refuseConnections(); });
  Params p;
  p.authAttempts = 3;
  p.withAuth = false;
  auto s = makeSender(gw.url(), nullptr, log.logger, p);
  s->Start();
}

void exhaustCachedRetry() {
  HookedLog log;
  log.sink.echo = true;
  TestGateway gw;
  test::FakeCache cache;
  cache.Add(makeBatch("cached", 2));
  log.sink.hookOn("Sending metrics via WebSocket", [&] {
    gw.refuseConnections();
    gw.dropConnections();
    log.sink.captured.waitFor("Disconnected from WebSocket gateway");
  });
  Params p;
  p.maxRetries = 2;
  p.options.retryPeriod = 20ms;
  auto s = makeSender(gw.url(), &cache, log.logger, p);
  s->Start();
  log.sink.captured.waitFor("the process ends before this", 1, 60s);
}

TEST(WebSocketSenderDeathTest, StartEndsTheProcessWhenNoAttemptIsAllowed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startWithoutAttempts(), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Failed to authenticate with WebSocket gateway after all retry "
              "attempts\" error=\"authentication failed after 0 attempts\"");
}

TEST(WebSocketSenderDeathTest, StartEndsTheProcessWhenAuthenticationKeepsFailing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startWithAuthenticationFailures(), ::testing::ExitedWithCode(1),
              "Failed to authenticate with WebSocket gateway\" attempt=1 "
              "error=\"authentication data not provided\".*"
              "Waiting before next authentication attempt\" next_attempt_in=10ms.*"
              "Failed to connect to WebSocket gateway\" attempt=2.*"
              "Waiting before next connection attempt\" next_attempt_in=10ms.*"
              "Failed to connect to WebSocket gateway\" attempt=3.*"
              "level=fatal msg=\"Failed to authenticate with WebSocket gateway after all retry "
              "attempts\" error=\"authentication failed after 3 attempts\"\n$");
}

TEST(WebSocketSenderDeathTest, ACachedRetryThatExhaustsItsAttemptsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exhaustCachedRetry(), ::testing::ExitedWithCode(1),
              "Failed to send metrics via WebSocket, retrying\" attempt=1.*"
              "Failed to reconnect\".*"
              "Failed to send metrics via WebSocket, retrying\" attempt=2.*"
              "level=fatal msg=\"Failed to send cached metrics after max retry attempts - agent "
              "will stop\" max_retry_attempts=2 retry_interval=30s cache_size=1 metrics_count=2");
}

}  // namespace
}  // namespace halvern
