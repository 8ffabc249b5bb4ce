/*
 * Drives a WebSocketSender against an in-process TestGateway and checks it through captured log
 * entries, the gateway's record of handshakes and messages, AgentStats counters and a fake cache.
 * The tests cover how the sender authenticates, frames batches into envelopes, judges replies,
 * caches what was not delivered and retries it. Every test shares one EventLoop kept for the whole
 * process: batches reach the sender on that loop through loop().call, and drainLoop blocks until
 * the loop has run what was queued before. Tests that need time in hand install a FakeClock via
 * fakeTimed and advance it, so timeouts, pauses and backoffs fire exactly at the chosen instant.
 * HookedSink lets a test act the moment a given message is logged, and the death tests at the end
 * run a start in a child process and match its stderr.
 */
#include "sender/websocket_sender.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_cache.h"
#include "support/capturing_sink.h"
#include "support/fake_clock.h"
#include "support/gateway/envelope_decoder.h"
#include "support/gateway/test_gateway.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::Frame;
using test::TestGateway;
using Clock = std::chrono::steady_clock;

// The exact text the sender writes first on every connection for the credentials of testAuth.
// Responders compare payloads with it to tell an AuthMessage from a metrics envelope.
constexpr const char* kAuthJson = R"({"type":"auth","user_uuid":"user-1","agent_token":"token-1"})";
// A status-200 reply, used where every envelope should count as delivered.
constexpr const char* kOk = R"({"status_code":200})";

// Built once with new and never deleted, so no sender or test can outlive the loop it was handed.
EventLoop& loop() {
  static EventLoop* const l = new EventLoop();
  return *l;
}

// Captures every entry; can echo it to stderr (where death tests look) and run a hook once, on
// the first entry with a given message, on the thread that logs it and outside any lock.
class HookedSink : public LogSink {
 public:
  // Capture comes first, so an entry is visible to waitFor before any hook runs. The hook is
  // swapped out under the lock, so it fires at most once even if two threads log the same message.
  void write(const LogEntry& entry, std::string_view line) override {
    captured.write(entry, line);
    // The negation before the void cast silences the unused-result warning of ::write. A short or
    // failed write to stderr is simply ignored.
    if (echo) (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::function<void()> fire;
    {
      std::lock_guard lock(mu_);
      if (hook_ && entry.message == hookMessage_) fire = std::exchange(hook_, nullptr);
    }
    // Called after the lock is released, so the hook may itself log or call hookOn without
    // deadlocking on mu_.
    if (fire) fire();
  }
  // May be called while the sender runs and logs.
  void hookOn(std::string message, std::function<void()> f) {
    // Replaces any hook that has not fired yet. The lock pairs with the one in write because the
    // sender logs from its own threads.
    std::lock_guard lock(mu_);
    hookMessage_ = std::move(message);
    hook_ = std::move(f);
  }

  // Every entry, for the tests' queries. echo is set only by the death-test helpers, whose
  // expectations are matched against stderr.
  test::CapturingSink captured;
  bool echo = false;

 private:
  // Guards hookMessage_ and hook_, which the test thread sets while sender threads read them in
  // write.
  std::mutex mu_;
  std::string hookMessage_;
  std::function<void()> hook_;
};

// sink is declared before logger, so it is built first and destroyed last. Debug level is needed
// because many messages the tests wait for, such as the success verdict on a reply, are logged at
// Debug.
struct HookedLog {
  HookedSink sink;
  Logger logger{sink};
  HookedLog() { logger.setLevel(LogLevel::Debug); }
};

// Credentials whose user and token are the ones spelled out in kAuthJson.
std::shared_ptr<const AuthData> testAuth() {
  return std::make_shared<const AuthData>(
      AuthData{Secret("user-1"), Secret("token-1"), Secret("machine-1")});
}

// Builds n series named halvern_<name>; series i has cpu label i and value i+0.5 at a timestamp
// offset by i. The same arguments always give equal batches, which lets tests compare what arrived
// or was cached with a freshly built one. For example, makeBatch("cpu", 2) has cpu labels "0" and
// "1".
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
MetricBatch incompressibleBatch(std::size_t bytes, std::uint64_t seed = 42) {
  // Seeded, so a seed always gives the same batch and different seeds give different series.
  std::mt19937_64 rng(seed);
  constexpr std::size_t kPerSeries = 4096;
  MetricBatch batch;
  // One series per 4096 bytes asked for, rounding up: 12 << 10 gives 3 series, 60 << 10 gives 15
  // and 100 << 10 gives 25.
  for (std::size_t done = 0; done < bytes; done += kPerSeries) {
    std::string value(kPerSeries, '0');
    for (std::size_t i = 0; i < kPerSeries; i += 16) {
      // Each 64-bit draw fills 16 hex digits at four bits per digit, so the whole value is random
      // hex.
      std::uint64_t bits = rng();
      for (std::size_t k = 0; k < 16; ++k, bits >>= 4) value[i + k] = "0123456789abcdef"[bits & 15];
    }
    batch.push_back({{{"__name__", "halvern_noise"}, {"v", std::move(value)}}, {{1, 1}}});
  }
  return batch;
}

MetricBatch seriesOf(const test::ReceivedMessage& m) {
  // A decode failure is recorded as a test failure and yields an empty batch, so the caller's
  // comparison fails instead of reading a bad result.
  auto env = test::decodeEnvelope(m.payload);
  EXPECT_TRUE(env.ok()) << env.error().text();
  return env.ok() ? env->series : MetricBatch{};
}

MetricBatch concat(std::initializer_list<MetricBatch> parts) {
  MetricBatch out;
  // Joins the parts in the order given. Tests build the series one envelope should carry from it.
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Short waits for tests; the gateway settings as a test gateway needs them.
SenderOptions testOptions(const std::string& url) {
  SenderOptions o;
  o.url = url;
  o.timeout = 2s;
  // A single start attempt, so a start that cannot connect falls to cache mode at once.
  o.authRetryAttempts = 1;
  o.maxRetries = 3;
  // Short waits so retry pauses cost the tests little; the death tests expect next_attempt_in=10ms
  // from authRetryWait.
  o.authRetryWait = 10ms;
  o.retryBackoffUnit = 10ms;
  o.retryPeriod = 1h;  // no cached retry unless a test asks for one
  // The first pause after a refused authentication on a running sender; the refused-authentication
  // test relies on 20 ms doubling to 40 ms.
  o.authBackoff = 20ms;
  o.outageLogEvery = 0ms;  // every entry written: the tests look at each
  return o;
}

// A gateway's answer to every message: the AuthMessage acknowledged, each envelope as given.
std::function<std::vector<Frame>(const test::ReceivedMessage&)> answering(std::string reply) {
  // reply is captured by value because the responder is kept by the gateway long after this call
  // returns.
  return [reply](const test::ReceivedMessage& m) {
    // Only a payload equal to kAuthJson gets the acknowledgement; every other message, envelopes
    // included, gets reply.
    if (m.payload == kAuthJson) {
      return std::vector<Frame>{Frame::text(R"({"message":"Authentication successful"})")};
    }
    return std::vector<Frame>{Frame::text(reply)};
  };
}

class WebSocketSenderTest : public ::testing::Test {
 protected:
  std::unique_ptr<WebSocketSender> sender(const SenderOptions& o, MetricCache* cache,
                                          bool withAuth = true) {
    // A null auth leaves the sender without credentials. stats is handed over so tests can read
    // the counters afterwards.
    auto s = std::make_unique<WebSocketSender>(
        o, log.logger, cache, withAuth ? testAuth() : nullptr, loop(), nullptr, &stats);
    // Registers the collector's queue with the fixture's capacity, so a test that lowers capacity
    // must do so before calling sender. producer holds the id of the latest sender's queue only.
    producer = s->addProducer(capacity);
    return s;
  }
  std::unique_ptr<WebSocketSender> sender(const std::string& url, MetricCache* cache) {
    return sender(testOptions(url), cache);
  }
  // The test options with time in the test's hands.
  SenderOptions fakeTimed(const std::string& url) {
    SenderOptions o = testOptions(url);
    // Sender alarms then follow clock.advance and not real time.
    o.clock = &clock;
    return o;
  }
  // Starts `s` and waits until the gateway's answer to the AuthMessage is read: moving the fake
  // clock on before then would time that answer out while it is on its way, and the late answer
  // would settle the next message written instead.
  void startAndReadAuthAnswer(WebSocketSender& s) {
    ASSERT_TRUE(s.start());
    // The acknowledgement logs this message, so its appearance means the answer was read;
    // drainLoop then lets its handling finish.
    ASSERT_TRUE(logs().waitFor("Metrics sent successfully via WebSocket"));
    drainLoop();
  }
  // Starts `s` (on the fake clock) against a gateway that does not answer its AuthMessage: the
  // start waits for the answer until the timeout, which this moves the clock past.
  bool startUnanswered(WebSocketSender& s, Duration timeout) {
    bool started = false;
    // start blocks until the answer or the timeout, so it runs on its own thread while this one
    // moves the clock.
    std::thread starter([&] { started = s.start(); });
    // Waiting for the AuthMessage to be out, then draining the loop, ensures the answer's deadline
    // is armed before the clock moves past it.
    const bool sent = logs().waitFor("Authentication message sent to gateway");
    drainLoop();
    clock.advance(timeout);
    starter.join();
    // True only if the AuthMessage went out and start reported success.
    return sent && started;
  }
  // Returns once the loop has finished what it was doing (and what it had queued before).
  void drainLoop() {
    // call blocks until its callable has run on the loop. An empty one therefore returns only
    // after everything queued before it.
    loop().call([] {});
  }
  // Hands a batch to the sender as a collector does: on the loop.
  bool send(WebSocketSender& s, MetricBatch batch) {
    // batch is captured by reference, which holds because call blocks until sendMetrics returns.
    // The result is sendMetrics' own, false when the producer's queue is full.
    return loop().call([&] { return s.sendMetrics(producer, batch); });
  }
  test::CapturingSink& logs() { return log.sink.captured; }
  test::CapturedEntry last(const std::string& message) {
    // Returns the most recent entry with the message. A missing entry is a test failure and yields
    // an empty entry whose fields read as absent.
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
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    // Polls every 2 ms on the real steady clock, not the fake one, so fake-timed tests still get a
    // real time limit.
    for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(2ms)) {
      if (pred()) return true;
    }
    // One last check after the deadline, so a predicate that turned true right at the end still
    // counts.
    return pred();
  }

  HookedLog log;
  AgentStats stats;
  // Used only by senders whose options come from fakeTimed; others keep the real clock.
  test::FakeClock clock;
  // Declared after log, stats and clock, so it is destroyed before them. Senders are locals of the
  // test bodies and end earlier still.
  TestGateway gateway;
  // Queue bound for the producer that sender registers; a test may lower it before building its
  // sender.
  std::size_t capacity = 100;
  int producer = 0;
};

TEST_F(WebSocketSenderTest, AuthenticatesFirstThenSendsTheBatchAsOneEnvelope) {
  auto s = sender(gateway.url(), nullptr);
  // With one attempt and an answering gateway, start returns only after the AuthMessage's
  // acknowledgement.
  ASSERT_TRUE(s->start());
  EXPECT_TRUE(s->isConnected());
  EXPECT_EQ(messagesLogged(), (std::vector<std::string>{
                                  "Starting WebSocket sender",
                                  "Attempting WebSocket authentication",
                                  "Connecting to WebSocket gateway",
                                  "Successfully connected to WebSocket gateway",
                                  "Authenticating with WebSocket gateway",
                                  "Authentication message sent to gateway",
                                  // The gateway's acknowledgement, then the verdict it decides.
                                  "Metrics sent successfully via WebSocket",
                                  "Successfully authenticated with WebSocket gateway",
                              }));
  // An answered start logs no confirmed field. Only a start that ended at the timeout logs
  // confirmed=false, as the never-answering test shows.
  EXPECT_FALSE(last("Successfully authenticated with WebSocket gateway").field("confirmed"));
  EXPECT_EQ(last("Attempting WebSocket authentication").field("attempt"), "1");
  EXPECT_EQ(last("Connecting to WebSocket gateway").field("endpoint"), gateway.url());
  auto sent = last("Authentication message sent to gateway");
  // Credentials appear in the log only masked.
  EXPECT_EQ(sent.field("user_uuid"), "[MASKED]");
  EXPECT_EQ(sent.field("token"), "[MASKED]");

  // Labels stay in the batch's order (not sorted); a zero value and time survive the trip.
  MetricBatch batch = makeBatch("cpu_seconds_total", 1);
  // Labels out of alphabetical order and a zero sample, to show the envelope keeps both as given.
  batch.push_back({{{"__name__", "halvern_up"}, {"zeta", "z"}, {"alpha", "a"}}, {{0, 0}}});
  EXPECT_TRUE(send(*s, batch));
  ASSERT_TRUE(gateway.waitForMessages(2));
  auto msgs = gateway.messages();
  ASSERT_EQ(msgs.size(), 2u);
  // The AuthMessage goes first as text, and the envelope is sent as a text frame too.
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
  // The decoded series equal the batch exactly, order included.
  EXPECT_EQ(env->series, batch);

  ASSERT_TRUE(logs().waitFor("Sending metrics via WebSocket"));
  auto sending = last("Sending metrics via WebSocket");
  EXPECT_EQ(sending.field("type"), "metrics");
  EXPECT_EQ(sending.field("metrics"), "2");
  // size is the envelope's compressed size; metrics is the series count, one from makeBatch plus
  // the extra one.
  EXPECT_EQ(sending.field("size"), std::to_string(env->compressedSize));

  // The upgrade carries exactly what RFC 6455 needs: no agent, extension or subprotocol.
  auto handshakes = gateway.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  // The URL has no path, so the request target is "/".
  EXPECT_EQ(handshakes[0].target, "/");
  std::vector<std::string> names;
  for (const auto& [name, value] : handshakes[0].headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    names.push_back(lower);
    if (lower == "host") {
      // The Host header carries the port because the URL named one.
      EXPECT_EQ(value, "127.0.0.1:" + std::to_string(gateway.port()));
    }
  }
  std::sort(names.begin(), names.end());
  // Exactly these five header names, compared lower-cased and sorted, since header case and order
  // may vary.
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));

  // The raw token must not appear anywhere in the logged text.
  EXPECT_EQ(logs().text().find("token-1"), std::string::npos);
}

TEST_F(WebSocketSenderTest, DialsUrlsKeepingPathAndQueryAndHidesUserInformation) {
  struct Case {
    const char* scheme;
    const char* userInfo;
    const char* path;
    const char* target;
    const char* authorization;  // the basic credentials of the upgrade, if any
  };
  // The http row shows an http URL dialled as ws, with an empty path becoming "/". The last row's
  // userinfo must turn into the given Basic Authorization header on the upgrade.
  const Case cases[] = {{"ws", "", "/ingest?tenant=7", "/ingest?tenant=7", nullptr},
                        {"http", "", "", "/", nullptr},
                        {"ws", "agent:s%40cret@", "/x", "/x", "Basic YWdlbnQ6c0BjcmV0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + c.userInfo);
    logs().clear();
    // A fresh gateway per case, so handshakes()[0] is this case's upgrade.
    TestGateway gw;
    const std::string url = std::string(c.scheme) + "://" + c.userInfo +
                            "127.0.0.1:" + std::to_string(gw.port()) + c.path;
    auto s = sender(url, nullptr);
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(gw.waitForMessages(1));
    EXPECT_EQ(gw.messages()[0].payload, kAuthJson);
    ASSERT_EQ(gw.handshakes().size(), 1u);
    EXPECT_EQ(gw.handshakes()[0].target, c.target);
    std::optional<std::string> authorization;
    const auto handshakes = gw.handshakes();
    for (const auto& [name, value] : handshakes[0].headers) {
      if (name == "Authorization") authorization = value;
    }
    EXPECT_EQ(authorization,
              c.authorization ? std::optional<std::string>(c.authorization) : std::nullopt);
    // The password text from the userinfo must reach no log entry.
    EXPECT_EQ(logs().text().find("s%40cret"), std::string::npos);
    if (*c.userInfo != '\0') {
      // With userinfo the logged endpoint keeps the scheme, host, port and path but shows the
      // userinfo as [MASKED].
      EXPECT_EQ(last("Connecting to WebSocket gateway").field("endpoint"),
                "ws://[MASKED]@127.0.0.1:" + std::to_string(gw.port()) + c.path);
    }
  }
}

TEST_F(WebSocketSenderTest, EveryReplyKindIsLoggedAndLongTextsAreCut) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Frame reply;
    const char* message;  // the line the reply ends in
    LogLevel level;
    Fields fields;
    const char* statusCode;  // status replies are first logged as received, with their status
  };
  // A 4 MiB error text; its log entry must be cut to the first 1024 characters.
  const std::string longError(4 << 20, 'e');
  // Rows show that the status code decides over a success message, that a string status_code is
  // left unclassified and logged as received, and that a reply with no status but a failure
  // message is an error.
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
      {"a 4 MiB error text",
       Frame::text(R"({"status_code":503,"error":")" + longError + R"("})"),
       "Failed to send metrics via WebSocket",
       LogLevel::Error,
       {{"status_code", "503"}, {"error", std::string(1024, 'e')}},
       "503"},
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
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(gateway.waitForMessages(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs().clear();
    // An unsolicited frame. With the AuthMessage answered, no request waits for it, so each reply
    // is only logged and settles nothing.
    gateway.push(c.reply);
    // A sanitizer build takes many seconds over the 4 MiB reply.
    ASSERT_TRUE(logs().waitFor(c.message, 1, 60s));
    auto entry = last(c.message);
    EXPECT_EQ(entry.level, c.level);
    for (const auto& [key, value] : c.fields) EXPECT_EQ(entry.field(key), value) << key;
    // A reply with a numeric status is first logged once as received with that status, then with
    // its verdict.
    if (c.statusCode != nullptr) {
      auto received = logs().withMessage("Received WebSocket response");
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].field("status_code"), c.statusCode);
    }
    // An error entry with no expected fields must still carry a non-empty error.
    if (c.level == LogLevel::Error && c.fields.empty()) {
      EXPECT_FALSE(entry.field("error").value_or("").empty());
    }
  }
  // Replies that answer nothing (the AuthMessage was answered first) leave the connection be.
  EXPECT_TRUE(s->isConnected());
  // Still the single connection from the start: no reply here caused a reconnect.
  EXPECT_EQ(gateway.connections(), 1u);
}

TEST_F(WebSocketSenderTest, EachReplyDecidesTheFateOfTheBatchItAnswers) {
  struct Case {
    const char* name;
    std::string reply;
    bool cached;   // back in the cache for the next retry
    bool refused;  // dropped with one error entry
    SendFailure failure;
    bool keepsConnection;
  };
  // Per reply: 200, 204 and the stored message deliver; 5xx, 429 and failure messages cache the
  // batch for retry; 400 drops it as rejected. 401 and 403 cache it and close the connection.
  const Case cases[] = {
      {"200", R"({"status_code":200})", false, false, SendFailure::Connect, true},
      {"204", R"({"status_code":204})", false, false, SendFailure::Connect, true},
      {"stored message", R"({"message":"Metrics received successfully"})", false, false,
       SendFailure::Connect, true},
      {"502", R"({"status_code":502,"error":"bad gateway"})", true, false, SendFailure::Reply5xx,
       true},
      {"429", R"({"status_code":429})", true, false, SendFailure::Reply429, true},
      {"not stored", R"({"message":"Metrics were not successfully stored"})", true, false,
       SendFailure::ReplyOther, true},
      {"failure message", R"({"message":"quota exceeded"})", true, false, SendFailure::ReplyOther,
       true},
      {"400", R"({"status_code":400,"error":"bad labels"})", false, true, SendFailure::ReplyOther,
       true},
      // Refused credentials: the batch waits in the cache and this connection carries no more.
      {"401", R"({"status_code":401,"error":"expired"})", true, false, SendFailure::ReplyAuth,
       false},
      {"403", R"({"status_code":403})", true, false, SendFailure::ReplyAuth, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs().clear();
    // Resets every counter by destroying and rebuilding stats in place, so the sender built next
    // sees fresh counters at the same address the fixture hands out.
    stats.~AgentStats();
    new (&stats) AgentStats();
    TestGateway gw;
    gw.setResponder(answering(c.reply));
    test::FakeCache cache;
    // Turns on the fake's hold tracking, which liveHolds and cachedWhenReleased report at the end.
    cache.mirrors = true;
    auto s = sender(gw.url(), &cache);
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(send(*s, makeBatch("cpu", 3)));
    // Delivered means neither cached nor refused: the three series count as sent.
    const bool delivered = !c.cached && !c.refused;
    // Waits for whichever of the three outcomes the reply leads to.
    ASSERT_TRUE(waitFor([&] {
      return cache.size() > 0 || stats.sentSeries.load() > 0 ||
             stats.droppedSeries(DropReason::Rejected) > 0;
    }));
    drainLoop();  // the reply's handling is complete
    EXPECT_EQ(stats.sentSeries.load(), delivered ? 3u : 0u);
    EXPECT_EQ(cache.size(), c.cached ? 1u : 0u);
    EXPECT_EQ(stats.droppedSeries(DropReason::Rejected), c.refused ? 3u : 0u);
    if (c.refused) {
      auto entry = last("Gateway refused metrics, dropping them");
      EXPECT_EQ(entry.level, LogLevel::Error);
      EXPECT_EQ(entry.field("status_code"), "400");
      EXPECT_EQ(entry.field("count"), "3");
    }
    if (!delivered) {
      // Each failed case records exactly one failure of its kind.
      EXPECT_EQ(stats.failures(c.failure), 1u);
    }
    EXPECT_EQ(s->isConnected(), c.keepsConnection);
    // Every case had its envelope answered, so the gateway is known to answer.
    EXPECT_TRUE(stats.gatewayAnswers.load());
    // The batch left the disk mirror's hold once settled, and not before it was in the cache.
    EXPECT_EQ(cache.liveHolds(), 0u);
    EXPECT_EQ(cache.cachedWhenReleased(), std::vector<std::size_t>{c.cached ? 1u : 0u});
  }
}

TEST_F(WebSocketSenderTest, ARejectedAuthenticationAfterTheStartReconnectsAfterAGrowingPause) {
  for (const char* status : {"401", "403"}) {
    SCOPED_TRACE(status);
    logs().clear();
    TestGateway gw;
    std::atomic<int> auths{0};
    // The start's AuthMessage is accepted, the next two are refused, the fourth is accepted.
    gw.setResponder([&, status](const test::ReceivedMessage& m) {
      if (m.payload == kAuthJson) {
        const int n = auths.fetch_add(1);
        if (n == 1 || n == 2) {
          return std::vector<Frame>{Frame::text(std::string(R"({"status_code":)") + status +
                                                R"(,"error":"invalid token"})")};
        }
      }
      return std::vector<Frame>{Frame::text(kOk)};
    });
    test::FakeCache cache;
    auto s = sender(fakeTimed(gw.url()), &cache);  // the first pause is 20 ms
    ASSERT_TRUE(s->start());
    // The connection is lost; the next batch dials again and is refused.
    gw.dropConnections();
    ASSERT_TRUE(logs().waitFor("Disconnected from WebSocket gateway"));
    drainLoop();
    ASSERT_TRUE(send(*s, makeBatch("refused", 1)));
    ASSERT_TRUE(logs().waitFor("Authentication failed with WebSocket gateway"));
    auto entry = last("Authentication failed with WebSocket gateway");
    EXPECT_EQ(entry.level, LogLevel::Error);
    EXPECT_EQ(entry.field("status_code"), status);
    EXPECT_EQ(entry.field("error"), "invalid token");
    // The refusal ends that connection: the second disconnect.
    ASSERT_TRUE(logs().waitFor("Disconnected from WebSocket gateway", 2));
    drainLoop();
    EXPECT_FALSE(s->isConnected());
    // The batch whose dial was refused waits in the cache.
    EXPECT_EQ(cache.contents(), std::vector<MetricBatch>{makeBatch("refused", 1)});

    // Batches keep coming; they wait in the cache while the pause lasts, without a dial.
    ASSERT_TRUE(send(*s, makeBatch("during_pause", 1)));
    EXPECT_EQ(cache.size(), 2u);
    // 19 ms into the 20 ms pause: still no dial, so only the start's and the refused connection
    // were accepted.
    clock.advance(19ms);
    ASSERT_TRUE(send(*s, makeBatch("during_pause", 1)));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(gw.accepted(), 2u);
    // After it the next batch dials and authenticates again: refused once more, and the pause
    // doubles.
    clock.advance(1ms);
    ASSERT_TRUE(send(*s, makeBatch("after_pause", 1)));
    ASSERT_TRUE(logs().waitFor("Disconnected from WebSocket gateway", 3));
    drainLoop();
    // 39 ms into the 40 ms pause: no third dial yet.
    clock.advance(39ms);
    ASSERT_TRUE(send(*s, makeBatch("during_pause", 1)));
    EXPECT_EQ(gw.accepted(), 3u);
    clock.advance(1ms);
    // At 40 ms the fourth connection authenticates with AuthMessage 3 and the batch goes out.
    ASSERT_TRUE(send(*s, makeBatch("after_pause", 1)));
    ASSERT_TRUE(gw.waitForConnections(4));
    ASSERT_TRUE(waitFor([&] { return stats.sentSeries.load() > 0; }));
    // Each new connection authenticated first.
    for (std::size_t conn = 0; conn < 4; ++conn) {
      auto msgs = gw.messagesOf(conn);
      ASSERT_FALSE(msgs.empty());
      EXPECT_EQ(msgs[0].payload, kAuthJson);
    }
    // Resets the counter the next status's wait relies on.
    stats.sentSeries.store(0);
  }
}

TEST_F(WebSocketSenderTest, ALostConnectionIsDialledAgainOnlyAfterTheJitter) {
  test::FakeCache cache;
  SenderOptions o = fakeTimed(gateway.url());
  o.reconnectJitter = 800ms;
  // A fixed draw of 0.5 turns the 800 ms jitter into a 400 ms wait.
  o.random = [] { return 0.5; };  // a wait of 400 ms
  auto s = sender(o, &cache);
  ASSERT_TRUE(s->start());
  gateway.dropConnections();
  ASSERT_TRUE(logs().waitFor("Disconnected from WebSocket gateway"));
  drainLoop();
  // Meanwhile batches go to the cache without a dial.
  ASSERT_TRUE(send(*s, makeBatch("meanwhile", 1)));
  // At 399 ms the connection is still left alone: both batches are cached and only the first
  // connection was accepted.
  clock.advance(399ms);
  ASSERT_TRUE(send(*s, makeBatch("meanwhile", 1)));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(gateway.accepted(), 1u);
  // After the wait the next batch dials again.
  clock.advance(1ms);
  ASSERT_TRUE(send(*s, makeBatch("after", 1)));
  ASSERT_TRUE(gateway.waitForConnections(2));
}

TEST_F(WebSocketSenderTest, AReplyAboveTheSizeLimitIsAReadError) {
  SenderOptions o = testOptions(gateway.url());
  o.maxReplyBytes = 4096;
  auto s = sender(o, nullptr);
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(gateway.waitForMessages(1));
  // A reply of exactly maxReplyBytes is read: it fails only to parse and the connection stays.
  gateway.push(Frame::bin(std::string(4096, 'x')));
  ASSERT_TRUE(logs().waitFor("Failed to parse WebSocket response"));
  EXPECT_TRUE(s->isConnected());

  // One byte over the limit is a read error that ends the connection.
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
  SenderOptions o = testOptions(gateway.url());
  o.authRetryAttempts = 5;
  // The start's single failed dial must end it at once, despite five allowed attempts.
  o.authRetryWait = 1h;  // a wait would hang the test: the first failure must end start
  auto s = sender(o, &cache);
  ASSERT_TRUE(s->start());
  EXPECT_FALSE(s->isConnected());
  // One attempt and no wait logged: a gateway that cannot be reached ends the start early.
  EXPECT_EQ(logs().count("Attempting WebSocket authentication"), 1u);
  EXPECT_EQ(logs().count("Waiting before next connection attempt"), 0u);
  EXPECT_EQ(last("Failed to connect to WebSocket gateway").field("attempt"), "1");
  EXPECT_EQ(logs().count("Connection failed, switching to cache mode"), 1u);
  auto warn = last("WebSocket connection failed, starting in cache mode");
  EXPECT_EQ(warn.level, LogLevel::Warn);
  // The warning carries the dial error; only its fixed prefix is checked, since the port varies.
  EXPECT_EQ(
      warn.field("error").value_or("").rfind(
          "connection failed: failed to connect to WebSocket gateway: dial tcp 127.0.0.1:", 0),
      0u)
      << warn.field("error").value_or("");

  // The sender runs on: a batch tries to reconnect, fails and goes to the cache.
  ASSERT_TRUE(send(*s, makeBatch("cpu", 2)));
  ASSERT_TRUE(cache.waitForSize(1));
  EXPECT_EQ(cache.contents()[0], makeBatch("cpu", 2));
  EXPECT_EQ(logs().count("WebSocket not connected, attempting to reconnect"), 1u);
  EXPECT_EQ(logs().count("Failed to reconnect"), 1u);
  // Two connect failures: the start's dial and the reconnect for the batch.
  EXPECT_EQ(stats.failures(SendFailure::Connect), 2u);
}

TEST_F(WebSocketSenderTest, ReconnectsAfterALostConnectionAndAuthenticatesFirst) {
  test::FakeCache cache;
  auto s = sender(gateway.url(), &cache);
  ASSERT_TRUE(s->start());
  gateway.closeAfter(2);  // the AuthMessage and one envelope
  ASSERT_TRUE(send(*s, makeBatch("first", 1)));
  ASSERT_TRUE(logs().waitFor("Disconnected from WebSocket gateway"));
  // The gateway's close is logged as one read error before the disconnect.
  EXPECT_EQ(logs().count("WebSocket read error"), 1u);
  EXPECT_FALSE(s->isConnected());

  gateway.closeAfter(0);
  ASSERT_TRUE(send(*s, makeBatch("second", 1)));
  ASSERT_TRUE(gateway.waitForMessages(4));
  EXPECT_EQ(logs().count("WebSocket not connected, attempting to reconnect"), 1u);
  // The second connection starts with its own AuthMessage and then carries "second".
  auto second = gateway.messagesOf(1);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].payload, kAuthJson);
  EXPECT_EQ(seriesOf(second[1]), makeBatch("second", 1));
  // The gateway ended the connection before answering "first": it waits in the cache to be sent
  // again.
  auto cached = cache.get();
  ASSERT_TRUE(cached.ok());
  ASSERT_EQ(cached->batches.size(), 1u);
  EXPECT_EQ(*cached->batches[0], makeBatch("first", 1));
  // On the loss the unanswered "first" goes back to the cache, logged with its batch count.
  EXPECT_EQ(last("Connection lost, caching the metrics sent just before").field("batches"), "1");
  EXPECT_EQ(stats.reconnects.load(), 1u);
}

TEST_F(WebSocketSenderTest, ASilentGatewayCountsWhatItTookInAsDeliveredAfterTheTimeout) {
  test::FakeCache cache;
  SenderOptions o = fakeTimed(gateway.url());
  o.timeout = 30s;
  auto s = sender(o, &cache);
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(send(*s, makeBatch("quiet", 4)));
  ASSERT_TRUE(gateway.waitForMessages(2));
  // sentBytes grows once the envelope is written; counting it delivered waits for the timeout.
  ASSERT_TRUE(waitFor([&] { return stats.sentBytes.load() > 0; }));  // written
  drainLoop();
  // One millisecond short of the 30 s timeout nothing is settled.
  clock.advance(30s - 1ms);
  drainLoop();
  EXPECT_EQ(stats.sentSeries.load(), 0u);
  clock.advance(1ms);
  // At the timeout the four series count as delivered, not cached, and the connection stays.
  ASSERT_TRUE(waitFor([&] { return stats.sentSeries.load() == 4; }));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(s->isConnected());
  // No envelope was ever answered, so the gateway is still taken as one that never answers.
  EXPECT_FALSE(stats.gatewayAnswers.load());
}

// A frame that is no reply, or a reply without a verdict, settles nothing, but it shows that the
// gateway answers: what it leaves unanswered is not stored, whatever the timeout.
TEST_F(WebSocketSenderTest, FramesWithoutAVerdictMakeTheGatewayOneThatAnswers) {
  struct Case {
    const char* name;
    Frame reply;
    bool unparsable;  // an error entry, at most one per retry interval
  };
  const Case cases[] = {
      {"plain-text 500", Frame::text("Internal Server Error"), true},
      {"binary 503 that is not UTF-8", Frame::bin("\xff\xfe 503 Service Unavailable \xc3"), true},
      {"JSON without a status or a message", Frame::text(R"({"status":"ok"})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs().clear();
    stats.~AgentStats();
    new (&stats) AgentStats();
    TestGateway gw;
    // The AuthMessage is acknowledged; each envelope gets the case's frame.
    gw.setResponder([&c](const test::ReceivedMessage& m) {
      if (m.payload == kAuthJson) {
        return std::vector<Frame>{Frame::text(R"({"message":"Authentication successful"})")};
      }
      return std::vector<Frame>{c.reply};
    });
    test::FakeCache cache;
    SenderOptions o = fakeTimed(gw.url());
    o.timeout = 30s;
    o.retryInterval = 60s;
    auto s = sender(o, &cache);
    ASSERT_TRUE(s->start());
    // Three batches: with the AuthMessage, four messages on the connection.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(*s, makeBatch("b" + std::to_string(i), 2)));
    ASSERT_TRUE(gw.waitForMessages(4));
    // Frames are read in order: once this one is, the gateway's three answers were.
    gw.push(Frame::text(R"({"probe":1})"));
    // A JSON frame logs "Received WebSocket response": three answers plus the probe make four.
    // With unparsable frames only the probe is logged that way.
    ASSERT_TRUE(logs().waitFor("Received WebSocket response", c.unparsable ? 1 : 4));
    drainLoop();
    EXPECT_TRUE(stats.gatewayAnswers.load());
    // Unparsable frames log one parse error; the other two within the retry interval are held
    // back.
    EXPECT_EQ(logs().count("Failed to parse WebSocket response"), c.unparsable ? 1u : 0u);
    if (c.unparsable) {
      EXPECT_EQ(last("Failed to parse WebSocket response").level, LogLevel::Error);
      EXPECT_FALSE(last("Failed to parse WebSocket response").field("repeated"));
    }

    // The three batches wait out the full timeout even though the frames came in.
    clock.advance(30s - 1ms);
    drainLoop();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(logs().contains("Gateway left a message unanswered, reconnecting"));
    clock.advance(1ms);
    // Because this gateway answers, unanswered batches are not taken as delivered: the connection
    // is dropped and all three go back to the cache.
    ASSERT_TRUE(logs().waitFor("Gateway left a message unanswered, reconnecting"));
    ASSERT_TRUE(cache.waitForSize(3));
    EXPECT_EQ(stats.sentSeries.load(), 0u);

    // Past the retry interval the next such frame is logged again, with those held back.
    clock.advance(30s);
    ASSERT_TRUE(send(*s, makeBatch("later", 1)));
    ASSERT_TRUE(gw.waitForConnections(2));
    if (c.unparsable) {
      ASSERT_TRUE(logs().waitFor("Failed to parse WebSocket response", 2));
      // repeated counts the two entries held back since the last one logged.
      EXPECT_EQ(last("Failed to parse WebSocket response").field("repeated"), "2");
    }
    // No series ever counted as sent: no frame gave a verdict.
    EXPECT_EQ(stats.sentSeries.load(), 0u);
  }
}

// The start waits for the gateway's answer to the AuthMessage: a refusal is a failed attempt,
// retried after the start-up wait; an acceptance ends the start.
TEST_F(WebSocketSenderTest, TheStartIsDecidedByTheAnswerToTheAuthMessage) {
  struct Case {
    const char* name;
    std::string refusal;  // the answer to the first AuthMessage; the second is accepted
    const char* error;    // of the failed first attempt
  };
  const Case cases[] = {
      {"401", R"({"status_code":401,"error":"invalid token"})",
       "authentication rejected with status 401: invalid token"},
      {"403 without an error text", R"({"status_code":403})",
       "authentication rejected with status 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs().clear();
    TestGateway gw;
    std::atomic<int> auths{0};
    // Only the first AuthMessage is refused; every later message is acknowledged.
    gw.setResponder([&](const test::ReceivedMessage& m) {
      if (m.payload == kAuthJson && auths.fetch_add(1) == 0) {
        return std::vector<Frame>{Frame::text(c.refusal)};
      }
      return std::vector<Frame>{Frame::text(R"({"message":"Authentication successful"})")};
    });
    SenderOptions o = testOptions(gw.url());
    o.authRetryAttempts = 2;
    auto s = sender(o, nullptr);
    ASSERT_TRUE(s->start());
    EXPECT_TRUE(s->isConnected());
    // Two connections: the refusal ends the first, and the second attempt dials again.
    EXPECT_EQ(gw.connections(), 2u);
    const auto failed = logs().withMessage("Failed to authenticate with WebSocket gateway");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("attempt"), "1");
    EXPECT_EQ(failed[0].field("error"), c.error);
    // Each outcome after the answer it rests on.
    const auto logged = messagesLogged();
    // Index of the first entry equal to m at or after from, or the number of entries if there is
    // none.
    const auto at = [&](const std::string& m, std::size_t from = 0) {
      return static_cast<std::size_t>(
          std::find(logged.begin() + static_cast<std::ptrdiff_t>(from), logged.end(), m) -
          logged.begin());
    };
    const std::size_t refused = at("Authentication failed with WebSocket gateway");
    // The refusal is logged before the failed attempt, and that before the wait.
    EXPECT_LT(refused, at("Failed to authenticate with WebSocket gateway"));
    EXPECT_LT(at("Failed to authenticate with WebSocket gateway"),
              at("Waiting before next authentication attempt"));
    // Searching from the refusal finds the acknowledgement of the second AuthMessage, which must
    // come before the success.
    const std::size_t accepted = at("Metrics sent successfully via WebSocket", refused);
    EXPECT_LT(accepted, at("Successfully authenticated with WebSocket gateway"));
    EXPECT_EQ(logs().count("Successfully authenticated with WebSocket gateway"), 1u);
    EXPECT_EQ(last("Attempting WebSocket authentication").field("attempt"), "2");
  }
}

TEST_F(WebSocketSenderTest, AStartAgainstAGatewayThatNeverAnswersSucceedsAtTheTimeout) {
  // The gateway answers nothing, not even the AuthMessage.
  gateway.setResponder([](const test::ReceivedMessage&) { return std::vector<Frame>{}; });
  SenderOptions o = fakeTimed(gateway.url());
  o.timeout = 30s;
  auto s = sender(o, nullptr);
  std::atomic<bool> started{false};
  std::thread starter([&] { started = s->start(); });
  ASSERT_TRUE(logs().waitFor("Authentication message sent to gateway"));
  drainLoop();
  // The only pending alarm is the start's 30 s wait for the answer.
  EXPECT_EQ(clock.nextAlarm(), 30s);
  // One millisecond short the start is still waiting and has logged no success.
  clock.advance(30s - 1ms);
  drainLoop();
  EXPECT_FALSE(logs().contains("Successfully authenticated with WebSocket gateway"));
  EXPECT_FALSE(started.load());
  clock.advance(1ms);
  starter.join();
  EXPECT_TRUE(started.load());
  EXPECT_TRUE(s->isConnected());
  // A start that ended at the timeout succeeds but logs confirmed=false.
  EXPECT_EQ(last("Successfully authenticated with WebSocket gateway").field("confirmed"), "false");
  EXPECT_FALSE(stats.gatewayAnswers.load());
}

TEST_F(WebSocketSenderTest, AGatewayThatStopsAnsweringIsLeftAndItsBatchesCached) {
  std::atomic<bool> answer{true};
  gateway.setResponder([&](const test::ReceivedMessage& m) {
    // Once the flag is cleared envelopes go unanswered, while AuthMessages are still acknowledged.
    if (!answer.load() && m.payload != kAuthJson) return std::vector<Frame>{};
    return std::vector<Frame>{Frame::text(kOk)};
  });
  test::FakeCache cache;
  SenderOptions o = fakeTimed(gateway.url());
  o.timeout = 30s;
  auto s = sender(o, &cache);
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(send(*s, makeBatch("answered", 2)));
  // Both series of the answered batch are delivered before the gateway falls silent.
  ASSERT_TRUE(waitFor([&] { return stats.sentSeries.load() == 2; }));

  answer.store(false);
  // Snapshot, so the next wait sees this batch's own write.
  const std::uint64_t written = stats.sentBytes.load();
  ASSERT_TRUE(send(*s, makeBatch("ignored", 3)));
  ASSERT_TRUE(waitFor([&] { return stats.sentBytes.load() > written; }));
  drainLoop();
  clock.advance(30s - 1ms);
  drainLoop();
  EXPECT_FALSE(logs().contains("Gateway left a message unanswered, reconnecting"));
  clock.advance(1ms);
  // A gateway that answered before is not credited with silence: at the timeout the connection is
  // dropped and the batch cached.
  ASSERT_TRUE(logs().waitFor("Gateway left a message unanswered, reconnecting"));
  ASSERT_TRUE(cache.waitForSize(1));
  EXPECT_EQ(cache.contents()[0], makeBatch("ignored", 3));
  // The earlier two series stay counted; "ignored" added none.
  EXPECT_EQ(stats.sentSeries.load(), 2u);

  // The next batch opens a new connection, which authenticates first.
  answer.store(true);
  ASSERT_TRUE(send(*s, makeBatch("later", 1)));
  ASSERT_TRUE(gateway.waitForConnections(2));
  ASSERT_TRUE(waitFor([&] { return stats.sentSeries.load() == 3; }));
  // The new connection's first message is its AuthMessage.
  EXPECT_EQ(gateway.messagesOf(1).at(0).payload, kAuthJson);
}

TEST_F(WebSocketSenderTest, BatchesUnansweredWhenTheGatewayEndsTheConnectionGoBackToTheCache) {
  test::FakeCache cache;
  SenderOptions o = fakeTimed(gateway.url());
  o.timeout = 30s;
  auto s = sender(o, &cache);
  gateway.stopReading(true);  // what the sender writes stays unread in the gateway's socket
  // This gateway reads nothing and so never answers, not even the AuthMessage.
  ASSERT_TRUE(startUnanswered(*s, 30s));
  auto sendAndWaitWritten = [&](const char* name) {
    const std::uint64_t before = stats.sentBytes.load();
    ASSERT_TRUE(send(*s, makeBatch(name, 2)));
    ASSERT_TRUE(waitFor([&] { return stats.sentBytes.load() > before; }));
    drainLoop();
  };
  sendAndWaitWritten("old");
  // A gateway that never answered: after the timeout "old" counts as delivered.
  clock.advance(30s);
  ASSERT_TRUE(waitFor([&] { return stats.sentSeries.load() == 2; }));
  sendAndWaitWritten("recent");
  // Both writes succeeded, so nothing is cached before the loss.
  EXPECT_EQ(cache.size(), 0u) << "the writes themselves succeeded";

  gateway.dropConnections();  // unread data: the connection ends with a reset
  ASSERT_TRUE(logs().waitFor("Connection lost, caching the metrics sent just before"));
  auto batches = cache.contents();
  // Only "recent" comes back, because "old" was already settled at its timeout.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], makeBatch("recent", 2));
  // Given back at Warn level.
  EXPECT_EQ(last("Connection lost, caching the metrics sent just before").level, LogLevel::Warn);
}

TEST_F(WebSocketSenderTest, CachedRetrySendsTheCacheOldestFirstAfterAuthenticating) {
  // Refused connections start the sender in cache mode, so both batches land in the cache.
  gateway.refuseConnections();
  gateway.setResponder(answering(kOk));
  test::FakeCache cache;
  SenderOptions o = fakeTimed(gateway.url());
  o.retryPeriod = 30s;
  auto s = sender(o, &cache);
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(send(*s, makeBatch("older", 2)));
  ASSERT_TRUE(send(*s, makeBatch("newer", 1)));
  ASSERT_TRUE(cache.waitForSize(2));

  gateway.acceptConnections();
  // At the 30 s retry period the retry dials, authenticates and sends the backlog.
  clock.advance(30s);
  ASSERT_TRUE(logs().waitFor("Successfully sent cached metrics via WebSocket"));
  EXPECT_EQ(cache.size(), 0u);
  // count is in series: two from "older" plus one from "newer".
  EXPECT_EQ(last("Retrying to send cached metrics via WebSocket").field("count"), "3");
  auto msgs = gateway.messagesOf(0);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].payload, kAuthJson);
  // One envelope holding both batches, oldest first.
  EXPECT_EQ(seriesOf(msgs[1]), concat({makeBatch("older", 2), makeBatch("newer", 1)}));
  EXPECT_EQ(gateway.connections(), 1u);
  EXPECT_EQ(stats.sentSeries.load(), 3u);
}

TEST_F(WebSocketSenderTest, ACachedBacklogGoesOutInBoundedEnvelopes) {
  gateway.setResponder(answering(kOk));
  test::FakeCache cache;
  // Five cached batches of three series each.
  for (int i = 0; i < 5; ++i) cache.add(makeBatch("b" + std::to_string(i), 3));
  SenderOptions o = fakeTimed(gateway.url());
  o.retryPeriod = 30s;
  // With at most 7 series, two batches (6 series) fit, and a third would make 9; so the envelopes
  // carry 2, 2 and 1 batches.
  o.maxEnvelopeSeries = 7;
  auto s = sender(o, &cache);
  // The clock must not move until the auth answer is read, or that answer would settle the first
  // envelope.
  startAndReadAuthAnswer(*s);
  clock.advance(30s);
  ASSERT_TRUE(logs().waitFor("Successfully sent cached metrics via WebSocket"));
  EXPECT_EQ(cache.size(), 0u);
  auto msgs = gateway.messagesOf(0);
  ASSERT_EQ(msgs.size(), 4u);  // the AuthMessage, then 2 + 2 + 1 batches
  EXPECT_EQ(seriesOf(msgs[1]), concat({makeBatch("b0", 3), makeBatch("b1", 3)}));
  EXPECT_EQ(seriesOf(msgs[2]), concat({makeBatch("b2", 3), makeBatch("b3", 3)}));
  EXPECT_EQ(seriesOf(msgs[3]), makeBatch("b4", 3));
}

TEST_F(WebSocketSenderTest, AGatewayThatRefusesLargeMessagesGetsSmallerEnvelopes) {
  gateway.setResponder(answering(kOk));
  test::FakeCache cache;
  // Sixteen batches of about 16 KiB of envelope each; the gateway takes at most 40 KiB.
  std::vector<MetricBatch> backlog;
  for (int i = 0; i < 16; ++i) {
    backlog.push_back(incompressibleBatch(12 << 10));
    // Each batch its own: the series tell the batches apart.
    for (auto& ts : backlog.back()) ts.labels[0].value += std::to_string(i);
    cache.add(backlog.back());
  }
  // Messages above 40 KiB are refused, while the sender starts from 256 KiB envelopes.
  gateway.limitMessageSize(40 << 10);
  SenderOptions o = testOptions(gateway.url());
  o.retryPeriod = 50ms;
  o.maxEnvelopeBytes = 256 << 10;
  auto s = sender(o, &cache);
  ASSERT_TRUE(s->start());
  // Real time up to 30 s, at 50 ms retry periods, until the backlog is gone.
  ASSERT_TRUE(cache.waitForSize(0, 30s));
  EXPECT_GE(gateway.connections(), 3u);  // 256 KiB and 128 KiB were refused
  // What the gateway took covers the whole backlog, series by series (a batch may have gone in
  // pieces once the envelopes got smaller than it).
  MetricBatch arrived;
  for (const auto& m : gateway.messages()) {
    if (m.payload == kAuthJson) continue;
    MetricBatch series = seriesOf(m);
    arrived.insert(arrived.end(), series.begin(), series.end());
  }
  // Each series must have arrived in some accepted message; duplicates are allowed.
  for (const MetricBatch& b : backlog) {
    for (const TimeSeries& ts : b) {
      EXPECT_NE(std::find(arrived.begin(), arrived.end(), ts), arrived.end())
          << "a series was lost";
    }
  }
}

TEST_F(WebSocketSenderTest, AnExhaustedCachedRetryKeepsTheCacheAndTriesAgainNextTick) {
  test::FakeCache cache;
  cache.add(makeBatch("cached", 2));
  gateway.setResponder(answering(kOk));
  // The first retry loses its connection right after its first envelope, and the gateway
  // refuses new ones.
  log.sink.hookOn("Sending metrics via WebSocket", [&] {
    gateway.refuseConnections();
    gateway.dropConnections();
  });
  SenderOptions o = testOptions(gateway.url());
  // Two attempts, then the exhaustion error.
  o.maxRetries = 2;
  o.retryPeriod = 100ms;
  auto s = sender(o, &cache);
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(
      logs().waitFor("Failed to send cached metrics after max retry attempts - agent will stop"));
  auto exhausted = last("Failed to send cached metrics after max retry attempts - agent will stop");
  EXPECT_EQ(exhausted.level, LogLevel::Error);
  EXPECT_EQ(exhausted.field("max_retry_attempts"), "2");
  // metrics_count is the cached series count: two.
  EXPECT_EQ(exhausted.field("metrics_count"), "2");
  EXPECT_EQ(exhausted.field("action"), "retrying_next_tick");  // the agent does not stop
  // The batch stays cached after exhaustion.
  EXPECT_EQ(cache.size(), 1u);

  // The agent lives on, and the next tick delivers the backlog.
  gateway.acceptConnections();
  // Accepting again lets the next 100 ms tick deliver the backlog.
  ASSERT_TRUE(logs().waitFor("Successfully sent cached metrics via WebSocket"));
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(WebSocketSenderTest, WssVerifiesTheGatewayCertificateAndName) {
  struct Case {
    const char* name;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ips;
    bool trustGateway;
    const char* scheme;
    const char* host;
    bool accepted;
  };
  // caFile makes the test certificate trusted. The dialled host must match a DNS name or an IP
  // address the certificate was issued for: dialling by address needs the address itself, and
  // dialling by name needs the name.
  const Case cases[] = {
      {"untrusted self-signed", {"localhost"}, {"127.0.0.1"}, false, "wss", "127.0.0.1", false},
      {"trusted", {"localhost"}, {"127.0.0.1"}, true, "wss", "127.0.0.1", true},
      {"https dialled as wss", {"localhost"}, {"127.0.0.1"}, true, "https", "127.0.0.1", true},
      {"trusted, issued for another address",
       {"gateway.example"},
       {},
       true,
       "wss",
       "127.0.0.1",
       false},
      {"trusted, issued for localhost, dialled by name",
       {"localhost"},
       {},
       true,
       "wss",
       "localhost",
       true},
      {"trusted, issued for another name, dialled by name",
       {"gateway.example"},
       {},
       true,
       "wss",
       "localhost",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs().clear();
    // A TLS gateway whose certificate carries the case's DNS names and addresses.
    TestGateway gw(test::GatewayOptions{true, c.dnsNames, c.ips});
    SenderOptions o =
        testOptions(std::string(c.scheme) + "://" + c.host + ":" + std::to_string(gw.port()));
    if (c.trustGateway) o.tls.caFile = gw.caFile();
    auto s = sender(o, nullptr);
    ASSERT_TRUE(s->start());
    EXPECT_EQ(s->isConnected(), c.accepted);
    if (c.accepted) {
      ASSERT_TRUE(gw.waitForMessages(1));
      EXPECT_EQ(gw.messages()[0].payload, kAuthJson);
    } else {
      std::string error =
          last("WebSocket connection failed, starting in cache mode").field("error").value_or("");
      EXPECT_NE(error.find("tls handshake: certificate verify failed"), std::string::npos) << error;
      // A failed TLS handshake leaves no WebSocket connection recorded at the gateway.
      EXPECT_EQ(gw.connections(), 0u);
    }
  }
}

TEST_F(WebSocketSenderTest, AStalledUpgradeEndsAtTheTimeout) {
  // The gateway accepts the TCP connection but never finishes the upgrade.
  gateway.stallHandshakes(true);
  SenderOptions o = testOptions(gateway.url());
  o.timeout = 200ms;
  auto s = sender(o, nullptr);
  ASSERT_TRUE(s->start());
  EXPECT_EQ(last("WebSocket connection failed, starting in cache mode").field("error"),
            "connection failed: failed to connect to WebSocket gateway: websocket handshake: i/o "
            "timeout");
  // One accepted TCP connection: the single start attempt was not retried.
  EXPECT_EQ(gateway.accepted(), 1u);
}

TEST_F(WebSocketSenderTest, AWriteTheGatewayNeverReadsFailsAtTheTimeout) {
  gateway.stopReading(true);
  test::FakeCache cache;
  SenderOptions o = testOptions(gateway.url());
  o.timeout = 300ms;
  auto s = sender(o, &cache);
  ASSERT_TRUE(s->start());  // the AuthMessage still fits in the socket buffers
  ASSERT_TRUE(s->isConnected());
  // 8 MiB of random text cannot fit into socket buffers the gateway never drains, so the write
  // blocks until its timeout.
  ASSERT_TRUE(send(*s, incompressibleBatch(8 << 20)));
  // 60 s of real time allows for a slow sanitizer build.
  ASSERT_TRUE(logs().waitFor("Failed to send metrics via WebSocket", 1, 60s));
  EXPECT_EQ(last("Failed to send metrics via WebSocket").field("error"), "write: i/o timeout");
  EXPECT_TRUE(cache.waitForSize(1));
  // The timed-out write counts as one write failure and its batch is cached.
  EXPECT_EQ(stats.failures(SendFailure::Write), 1u);
}

TEST_F(WebSocketSenderTest, StopClosesTheConnectionAndCachesWhatWasNotDelivered) {
  gateway.stopReading(true);
  test::FakeCache cache;
  auto s = sender(gateway.url(), &cache);
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(gateway.waitForOpenConnections(1));
  // One batch written and unanswered, one that cannot be written before the stop.
  ASSERT_TRUE(send(*s, makeBatch("written", 1)));
  ASSERT_TRUE(waitFor([&] { return stats.sentBytes.load() > 0; }));
  // Queuing the second batch and stopping in the same loop turn means "queued" is never written
  // before the stop.
  loop().call([&] {
    MetricBatch queued = makeBatch("queued", 2);
    ASSERT_TRUE(s->sendMetrics(producer, queued));
    // Clearing the log here makes the stop's own entry the first one logged.
    logs().clear();
    s->stopNow();
  });
  EXPECT_EQ(messagesLogged().front(), "Stopping WebSocket sender");
  EXPECT_FALSE(s->isConnected());
  // The unanswered batch at once; the one whose write the close cut short when that write ends.
  ASSERT_TRUE(cache.waitForSize(2));
  // The unanswered "written" comes first, then "queued" once its cut-short write ends.
  EXPECT_EQ(cache.contents(),
            (std::vector<MetricBatch>{makeBatch("written", 1), makeBatch("queued", 2)}));
  s.reset();
  // After the sender is destroyed there is exactly one disconnect, and no read error because the
  // close was its own.
  EXPECT_EQ(logs().count("Disconnected from WebSocket gateway"), 1u);
  // Closing the connection ourselves is no read error.
  EXPECT_EQ(logs().count("WebSocket read error"), 0u);
  EXPECT_EQ(gateway.connections(), 1u);
}

TEST_F(WebSocketSenderTest, StopDoesNotWaitForABlockedWriteOrAStalledReconnect) {
  SenderOptions o = testOptions("");
  // With a 120 s timeout, only a stop that ends the waits itself keeps within the 30 s bound.
  o.timeout = 120s;  // far beyond the test's patience: Stop must not sit it out
  {
    SCOPED_TRACE("blocked write");
    TestGateway gw;
    o.url = gw.url();
    auto s = sender(o, nullptr);
    ASSERT_TRUE(s->start());
    // The next connection is to a gateway that never reads.
    gw.stopReading(true);
    gw.dropConnections();
    ASSERT_TRUE(logs().waitFor("Disconnected from WebSocket gateway"));
    ASSERT_TRUE(send(*s, incompressibleBatch(8 << 20)));
    // The write has started and blocks on the unread socket.
    ASSERT_TRUE(logs().waitFor("Sending metrics via WebSocket", 1, 60s));
    auto start = Clock::now();
    s->stop();
    s.reset();
    EXPECT_LT(Clock::now() - start, 30s);
  }
  {
    SCOPED_TRACE("stalled reconnect");
    logs().clear();
    o.url = gateway.url();
    auto s = sender(o, nullptr);
    ASSERT_TRUE(s->start());
    // Upgrades now stall, so the reconnect after the drop hangs in its handshake.
    gateway.stallHandshakes(true);
    gateway.dropConnections();
    ASSERT_TRUE(logs().waitFor("Disconnected from WebSocket gateway"));
    ASSERT_TRUE(send(*s, makeBatch("cpu", 1)));
    // Two accepted: the start's and the stalled reconnect's.
    ASSERT_TRUE(gateway.waitForAccepted(2));  // the dial now waits for the upgrade
    auto start = Clock::now();
    s->stop();
    s.reset();
    EXPECT_LT(Clock::now() - start, 30s);
  }
}

TEST_F(WebSocketSenderTest, ACollectorsBoundDropsWithoutBlocking) {
  // Set before sender, which registers producer with this bound.
  capacity = 3;
  auto s = sender(gateway.url(), nullptr);  // not started: nothing is written
  // A second producer with a bound of one.
  const int other = s->addProducer(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(send(*s, makeBatch("q", 2)));
  // The fourth batch exceeds the bound of 3 and is refused without blocking; its two series count
  // as dropped.
  EXPECT_FALSE(send(*s, makeBatch("q", 2)));
  // Another collector's bound is its own.
  EXPECT_TRUE(loop().call([&] {
    MetricBatch b = makeBatch("other", 1);
    // Accepted despite the first queue being full.
    return s->sendMetrics(other, b);
  }));
  // Four queued: three on the first producer and one on the other.
  EXPECT_EQ(logs().count("Queued metrics for WebSocket sending"), 4u);
  EXPECT_EQ(stats.droppedSeries(DropReason::QueueFull), 2u);
}

TEST_F(WebSocketSenderTest, AStopDuringTheStartEndsItsWaits) {
  gateway.stallHandshakes(true);
  SenderOptions o = testOptions(gateway.url());
  o.timeout = 120s;
  auto s = sender(o, nullptr);
  // The token passed to start; requesting a stop must end its waits.
  std::stop_source cancel;
  std::thread stopper([&] {
    // Requests the stop once the start's dial has been accepted and is stalled in the upgrade.
    gateway.waitForAccepted(1);
    cancel.request_stop();
  });
  const auto start = Clock::now();
  // A cancelled start returns false, well before the 120 s timeout.
  EXPECT_FALSE(s->start(cancel.get_token()));
  EXPECT_LT(Clock::now() - start, 30s);
  stopper.join();
}

TEST(SenderOptions, DefaultsAreTheProductionValues) {
  // Default-constructed options, checked against the production values.
  const SenderOptions o;
  EXPECT_EQ(o.timeout, 30s);
  EXPECT_EQ(o.authRetryAttempts, 5);
  EXPECT_EQ(o.authRetryWait, 60s);
  EXPECT_EQ(o.retryInterval, 30s);
  EXPECT_EQ(o.maxRetries, 10);
  EXPECT_EQ(o.retryBackoffUnit, 1s);
  EXPECT_EQ(o.maxEnvelopeSeries, 10000u);
  EXPECT_EQ(o.maxEnvelopeBytes, 4u << 20);
  EXPECT_EQ(o.reconnectJitter, 0s);
}

TEST_F(WebSocketSenderTest, ACachedRetryWaitsLongerAfterEachFailedAttempt) {
  test::FakeCache cache;
  cache.add(makeBatch("cached", 2));
  // Every attempt's connection is refused: the retry waits one unit, then two, then gives up.
  SenderOptions o = fakeTimed(gateway.url());
  o.maxRetries = 3;
  o.retryBackoffUnit = 150ms;
  o.retryPeriod = 30s;
  // Hooked on the retry's first log entry: from then on dials are refused and the current
  // connection is dropped.
  log.sink.hookOn("Retrying to send cached metrics via WebSocket", [&] {
    gateway.refuseConnections();
    gateway.dropConnections();
  });
  auto s = sender(o, &cache);
  ASSERT_TRUE(s->start());
  drainLoop();
  clock.advance(30s);
  const char* const failed = "Failed to send metrics via WebSocket, retrying";
  // After failed attempt n the next alarm is n backoff units away: 150 ms, then 300 ms.
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(logs().waitFor(failed, attempt));
    drainLoop();
    EXPECT_EQ(last(failed).field("attempt"), std::to_string(attempt));
    // The next attempt comes `attempt` units later, not before.
    EXPECT_EQ(clock.nextAlarm(), attempt * 150ms);
    // One millisecond short of the next attempt: still only n failures.
    clock.advance(attempt * 150ms - 1ms);
    drainLoop();
    EXPECT_EQ(logs().count(failed), attempt);
    clock.advance(1ms);
  }
  ASSERT_TRUE(
      logs().waitFor("Failed to send cached metrics after max retry attempts - agent will stop"));
  // The third failure reaches maxRetries, and the retry gives up.
  EXPECT_EQ(logs().count(failed), 3u);
}

TEST_F(WebSocketSenderTest, ACachedEnvelopeAnsweredWithAServerErrorStaysInTheCache) {
  gateway.setResponder(answering(R"({"status_code":503,"error":"unavailable"})"));
  test::FakeCache cache;
  cache.add(makeBatch("cached", 2));
  SenderOptions o = fakeTimed(gateway.url());
  o.retryPeriod = 30s;
  auto s = sender(o, &cache);
  startAndReadAuthAnswer(*s);
  clock.advance(30s);
  // A 503 on the cached envelope records one server-error failure.
  ASSERT_TRUE(waitFor([&] { return stats.failures(SendFailure::Reply5xx) == 1; }));
  drainLoop();
  // The batch stays cached, and the connection is kept.
  EXPECT_EQ(cache.contents(), std::vector<MetricBatch>{makeBatch("cached", 2)});
  EXPECT_EQ(stats.sentSeries.load(), 0u);
  EXPECT_FALSE(logs().contains("Successfully sent cached metrics via WebSocket"));
  EXPECT_TRUE(s->isConnected());
}

TEST_F(WebSocketSenderTest, AGatewayThatReadsAWholeEnvelopeAndClosesWith1009GetsSmallerOnes) {
  gateway.setResponder(answering(kOk));
  // Four batches of about 16 KiB of envelope each; the gateway reads whole messages and refuses
  // those above 40 KiB.
  gateway.refuseMessagesAbove(40 << 10);
  test::FakeCache cache;
  std::vector<MetricBatch> backlog;
  for (int i = 0; i < 4; ++i) {
    // Seed i gives each batch distinct series.
    backlog.push_back(incompressibleBatch(12 << 10, i));
    cache.add(backlog.back());
  }
  SenderOptions o = fakeTimed(gateway.url());
  o.retryPeriod = 30s;
  // The 100 KiB bound takes all four batches at first; after the 1009 close it is halved, and half
  // holds two.
  o.maxEnvelopeBytes = 100 << 10;  // all four fit; half of it holds two
  auto s = sender(o, &cache);
  startAndReadAuthAnswer(*s);
  clock.advance(30s);
  ASSERT_TRUE(logs().waitFor("Failed to send metrics via WebSocket, retrying")) << logs().text();
  // The close shows up as a read error naming code 1009.
  EXPECT_NE(last("WebSocket read error").field("error").value_or("").find("1009"),
            std::string::npos);
  drainLoop();
  // The retry's pause is one 10 ms backoff unit.
  clock.advance(10ms);  // the retry's pause
  ASSERT_TRUE(cache.waitForSize(0));
  auto first = gateway.messagesOf(0);
  ASSERT_EQ(first.size(), 2u);
  // The first connection's envelope holds all four batches and was refused.
  EXPECT_TRUE(first[1].refused);
  EXPECT_EQ(seriesOf(first[1]), concat({backlog[0], backlog[1], backlog[2], backlog[3]}));
  auto second = gateway.messagesOf(1);
  ASSERT_EQ(second.size(), 3u);  // the AuthMessage, then two envelopes of half the size
  EXPECT_EQ(seriesOf(second[1]), concat({backlog[0], backlog[1]}));
  EXPECT_EQ(seriesOf(second[2]), concat({backlog[2], backlog[3]}));
}

// The metrics envelopes a gateway took in, in order: the refused ones and AuthMessages left out.
std::vector<test::ReceivedMessage> storedEnvelopes(const TestGateway& gw) {
  std::vector<test::ReceivedMessage> out;
  // Keeps the accepted envelopes in arrival order, leaving out refused messages and AuthMessages.
  for (auto& m : gw.messages()) {
    if (!m.refused && m.payload != kAuthJson) out.push_back(std::move(m));
  }
  return out;
}

TEST_F(WebSocketSenderTest, ANewBatchLargerThanTheEnvelopeBoundsGoesInPiecesBySeries) {
  gateway.setResponder(answering(kOk));
  SenderOptions o = testOptions(gateway.url());
  struct Case {
    const char* name;
    std::size_t maxSeries;
    std::size_t maxBytes;
  };
  // 25 series of about 5.5 KiB of envelope each.
  const MetricBatch batch = incompressibleBatch(100 << 10);
  // The first case is bounded only by bytes and the second only by series, at 3.
  for (const Case& c : {Case{"by bytes", 10000, 40 << 10}, Case{"by series", 3, 4 << 20}}) {
    SCOPED_TRACE(c.name);
    o.maxEnvelopeSeries = c.maxSeries;
    o.maxEnvelopeBytes = c.maxBytes;
    // The gateway is shared by both cases, so earlier envelopes are counted and skipped.
    const std::size_t before = storedEnvelopes(gateway).size();
    const std::uint64_t sentBefore = stats.sentSeries.load();
    auto s = sender(o, nullptr);
    ASSERT_TRUE(s->start());
    EXPECT_TRUE(send(*s, batch));
    ASSERT_TRUE(waitFor([&] { return stats.sentSeries.load() == sentBefore + batch.size(); }));
    auto stored = storedEnvelopes(gateway);
    stored.erase(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_GT(stored.size(), 2u);
    MetricBatch all;
    for (const auto& m : stored) {
      // Each piece respects the byte bound and the series bound.
      EXPECT_LE(m.payload.size(), c.maxBytes);
      MetricBatch piece = seriesOf(m);
      EXPECT_LE(piece.size(), c.maxSeries);
      all.insert(all.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(all, batch);  // every series once, in order
  }
}

// A gateway with a message limit: the 1009 halving goes down to single series; the one series that
// alone exceeds the limit is dropped, everything else is stored, and a series that large is not
// sent again.
TEST_F(WebSocketSenderTest, SplitsUntilTheGatewayTakesEachPieceAndDropsASeriesTooLargeAlone) {
  gateway.setResponder(answering(kOk));
  gateway.refuseMessagesAbove(40 << 10);
  test::FakeCache cache;
  SenderOptions o = testOptions(gateway.url());
  // Quick and many retries, so halving can reach single series within the test.
  o.retryPeriod = 20ms;
  o.maxRetries = 50;
  o.retryBackoffUnit = 1ms;
  auto s = sender(o, &cache);
  ASSERT_TRUE(s->start());
  const MetricBatch small = incompressibleBatch(100 << 10, 1);
  const MetricBatch huge = incompressibleBatch(60 << 10, 2);  // 15 series...
  MetricBatch oneHuge;  // ... made one: about 80 KiB of envelope
  oneHuge.push_back(huge.front());
  // Folds the other 14 values into the first series: one series of 15 × 4096 characters.
  for (std::size_t i = 1; i < huge.size(); ++i) {
    oneHuge.front().labels[1].value += huge[i].labels[1].value;
  }
  MetricBatch batch = small;
  // The huge series is placed at index 10, within the small batch.
  batch.insert(batch.begin() + 10, oneHuge.front());
  EXPECT_TRUE(send(*s, batch));
  // All 25 small series are delivered, and nothing is left cached.
  ASSERT_TRUE(waitFor([&] { return stats.sentSeries.load() == small.size(); })) << logs().text();
  ASSERT_TRUE(cache.waitForSize(0));
  // Only the huge series is dropped as too large, with one error entry.
  EXPECT_EQ(stats.droppedSeries(DropReason::TooLarge), 1u);
  MetricBatch stored;
  for (const auto& m : storedEnvelopes(gateway)) {
    MetricBatch piece = seriesOf(m);
    stored.insert(stored.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(stored, small);
  auto dropped = last("Series larger than the gateway accepts, dropping it");
  EXPECT_EQ(dropped.level, LogLevel::Error);
  EXPECT_EQ(dropped.field("count"), "1");

  // The same series again is dropped without a try: the gateway has refused that size.
  std::size_t refused = 0;
  for (const auto& m : gateway.messages()) refused += m.refused ? 1 : 0;
  EXPECT_TRUE(send(*s, oneHuge));
  ASSERT_TRUE(waitFor([&] { return stats.droppedSeries(DropReason::TooLarge) == 2; }));
  EXPECT_TRUE(send(*s, makeBatch("after", 2)));
  ASSERT_TRUE(waitFor([&] { return stats.sentSeries.load() == small.size() + 2; }));
  std::size_t refusedAfter = 0;
  for (const auto& m : gateway.messages()) refusedAfter += m.refused ? 1 : 0;
  // No new refusal: the size was known to be refused, so the series was dropped without a send.
  EXPECT_EQ(refusedAfter, refused);
}

// ---- paths that end the process ----

void startWithoutAttempts() {
  // Runs in the death test's child. Echo sends entries to stderr, where EXPECT_EXIT matches them.
  HookedLog log;
  log.sink.echo = true;
  TestGateway gw;
  SenderOptions o = testOptions(gw.url());
  // Zero attempts: the start must end the process without dialling.
  o.authRetryAttempts = 0;
  WebSocketSender s(o, log.logger, nullptr, testAuth(), loop());
  s.start();
}

// The first connection succeeds but the AuthMessage cannot be built; then the gateway goes away.
void startWithAuthenticationFailures() {
  HookedLog log;
  log.sink.echo = true;
  TestGateway gw;
  // After the first failure the gateway refuses connections, so attempts 2 and 3 fail to connect.
  log.sink.hookOn("Waiting before next authentication attempt", [&] { gw.refuseConnections(); });
  SenderOptions o = testOptions(gw.url());
  o.authRetryAttempts = 3;
  // No auth data: the first attempt fails with "authentication data not provided".
  WebSocketSender s(o, log.logger, nullptr, nullptr, loop());
  s.start();
}

// Every AuthMessage is answered with 401.
void startWithRefusedCredentials() {
  HookedLog log;
  log.sink.echo = true;
  TestGateway gw;
  // Every message, AuthMessages included, is answered with 401.
  gw.replyToEach(Frame::text(R"({"status_code":401,"error":"invalid token"})"));
  SenderOptions o = testOptions(gw.url());
  o.authRetryAttempts = 2;
  WebSocketSender s(o, log.logger, nullptr, testAuth(), loop());
  s.start();
}

TEST(WebSocketSenderDeathTest, StartEndsTheProcessWhenTheGatewayRefusesTheCredentials) {
  // The threadsafe style runs the child as a fresh process rather than a bare fork, which suits a
  // process with loop threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // next_attempt_in=10ms is authRetryWait from testOptions. The trailing newline and $ require the
  // fatal entry to be the last thing written.
  EXPECT_EXIT(startWithRefusedCredentials(), ::testing::ExitedWithCode(1),
              "Failed to authenticate with WebSocket gateway\" attempt=1 "
              "error=\"authentication rejected with status 401: invalid token\".*"
              "Waiting before next authentication attempt\" next_attempt_in=10ms.*"
              "Failed to authenticate with WebSocket gateway\" attempt=2 .*"
              "level=fatal msg=\"Failed to authenticate with WebSocket gateway after all retry "
              "attempts\" error=\"authentication failed after 2 attempts: authentication "
              "rejected with status 401: invalid token\"\n$");
}

TEST(WebSocketSenderDeathTest, StartEndsTheProcessWhenNoAttemptIsAllowed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With no attempt the error names 0 attempts and no cause.
  EXPECT_EXIT(startWithoutAttempts(), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Failed to authenticate with WebSocket gateway after all retry "
              "attempts\" error=\"authentication failed after 0 attempts\"");
}

TEST(WebSocketSenderDeathTest, StartEndsTheProcessWhenAuthenticationKeepsFailing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fatal error gives the attempt count without a cause, because the last attempts failed to
  // connect rather than being refused.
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

}  // namespace
}  // namespace halvern
