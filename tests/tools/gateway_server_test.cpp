// The local gateway in-process on loopback: token check, message limit, forwarding with
// back-pressure replies, reply order, and its metrics page.
#include "gateway/gateway_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "support/temp_dir.h"
#include "tools/gateway_peers.h"

namespace halvern::gateway {
namespace {

using namespace std::chrono_literals;
using test::envelope;
using test::FakeReceiver;
using test::TestAgent;

// Replies are compared as whole strings, so these must match the gateway's text byte for byte.
constexpr const char* kAuthOk = R"({"message":"Authentication successful"})";
constexpr const char* kOk = R"({"status_code":200})";

GatewayOptions baseOptions() {
  GatewayOptions o;
  // Port "0" gives each Gateway a free port, which tests read back through port().
  o.listen = {"127.0.0.1", "0"};
  o.quiet = true;
  o.threads = 2;
  // Short enough that a test waits well under a second for a give-up.
  o.forwardTimeout = 400ms;
  o.retryBase = 10ms;
  o.retryCap = 40ms;
  return o;
}

// Every line the gateway printed, on standard output and standard error.
struct Lines {
  std::mutex mu;
  std::string text;
  std::string all() {
    std::lock_guard lock(mu);
    return text;
  }
};

// Wraps create() and start(). A creation error becomes a runtime_error carrying the error text, so
// a bad option fails the test at construction.
struct Gateway {
  explicit Gateway(GatewayOptions o, std::optional<TokenTable> tokens = std::nullopt) {
    GatewayEnv env;
    env.options = std::move(o);
    env.tokens = std::move(tokens);
    // Always 0.5, so anything the server draws from env.random is the same on every run.
    env.random = [] { return 0.5; };
    // The `lines` member's default initializer runs before this constructor body, so the captured
    // copy is already a valid pointer. Standard output and standard error both go into one text.
    auto sink = [lines = lines](std::string_view line) {
      std::lock_guard lock(lines->mu);
      lines->text += line;
    };
    env.out = sink;
    env.err = sink;
    auto s = GatewayServer::create(std::move(env));
    if (!s) throw std::runtime_error(s.error().text());
    server = std::move(*s);
    server->start();
  }
  std::uint16_t port() const { return server->port(); }
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  // Tests reset this before reading `lines`, so no server thread is still appending while the log
  // is checked.
  std::unique_ptr<GatewayServer> server;
};

// Waits until the gateway's own gauge shows `depth` envelopes queued for forwarding.
bool waitForQueueDepth(const GatewayServer& server, std::uint64_t depth) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& f : server.metrics().families()) {
      if (f.name == "halvern_gateway_forward_queue_depth" && f.samples.at(0).value == depth) {
        return true;
      }
    }
    std::this_thread::sleep_for(5ms);  // polling a gauge, not waiting out a delay
  }
  return false;
}

GatewayOptions forwardingTo(const std::string& url) {
  GatewayOptions o = baseOptions();
  // The parse result is dereferenced unchecked, so every url passed here must parse. Both the
  // parsed form and the original string are set.
  o.forward = *parseHttpUrl(url);
  o.forwardUrl = url;
  return o;
}

TEST(GatewayAuthTest, TokensDecideWhoMaySend) {
  auto tokens = TokenTable::parse("agent-1 right-token\n");
  ASSERT_TRUE(tokens.ok());
  Gateway gw(baseOptions(), std::move(*tokens));

  TestAgent good(gw.port());
  good.send(test::authMessage("agent-1", "right-token"));
  EXPECT_EQ(good.read(), kAuthOk);
  good.send(envelope("m"));
  EXPECT_EQ(good.read(), kOk);

  struct Case {
    const char* name;
    const char* user;
    const char* token;
  } refused[] = {{"wrong token", "agent-1", "right-tokex"},
                 {"unknown user", "agent-2", "right-token"},
                 {"empty token", "agent-1", ""}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    TestAgent agent(gw.port());
    agent.send(test::authMessage(c.user, c.token));
    EXPECT_EQ(agent.read(), R"({"status_code":401,"error":"invalid credentials"})");
    // After the 401 reply the gateway closes the connection, and 1008 is the close code expected.
    EXPECT_EQ(agent.read(), std::nullopt);
    EXPECT_EQ(agent.closeCode(), 1008);
  }

  // Before authentication a metrics message gets 401 "not authenticated", but unlike a failed
  // login it does not close the connection.
  TestAgent early(gw.port());
  early.send(envelope("m"));
  EXPECT_EQ(early.read(), R"({"status_code":401,"error":"not authenticated"})");
  // The connection stays usable: authenticating now lets metrics through.
  early.send(test::authMessage("agent-1", "right-token"));
  EXPECT_EQ(early.read(), kAuthOk);
  early.send(envelope("m"));
  EXPECT_EQ(early.read(), kOk);
}

// With no token table, any user and token are accepted. replyStatus 429 becomes the status of
// every metrics reply, even before authentication, while undecodable input still gets 400.
TEST(GatewayAuthTest, WithoutTokensEveryAgentIsAcceptedAndTheReplyStatusHolds) {
  GatewayOptions o = baseOptions();
  o.replyStatus = 429;
  Gateway gw(o);
  TestAgent agent(gw.port());
  agent.send(envelope("before-auth"));
  EXPECT_EQ(agent.read(), R"({"status_code":429})");
  agent.send(test::authMessage("anyone", "anything"));
  EXPECT_EQ(agent.read(), kAuthOk);
  agent.send("not json");
  EXPECT_EQ(agent.read(), R"({"status_code":400,"error":"undecodable message"})");
}

// The limit is inclusive. Padding the envelope with 4096 - e.size() blanks makes a frame of
// exactly 4096 bytes, which is accepted; one more blank makes 4097, which closes the connection
// with 1009.
TEST(GatewayLimitsTest, MessageAboveTheLimitClosesWith1009) {
  GatewayOptions o = baseOptions();
  o.maxMessageBytes = 4096;
  Gateway gw(o);
  TestAgent agent(gw.port());
  agent.authenticate("u", "t");
  const std::string e = envelope("fits");
  agent.send(std::string(4096 - e.size(), ' ') + e);  // JSON allows the leading blanks
  EXPECT_EQ(agent.read(), kOk);
  agent.send(std::string(4097 - e.size(), ' ') + e);
  EXPECT_EQ(agent.read(), std::nullopt);
  EXPECT_EQ(agent.closeCode(), 1009);
}

TEST(GatewayForwardTest, EveryEnvelopeForwardedWithRemoteWriteHeaders) {
  FakeReceiver receiver([](const FakeReceiver::Request&, std::size_t) { return 204; });
  Gateway gw(forwardingTo(receiver.url()));
  TestAgent agent(gw.port());
  agent.authenticate("u", "t");
  for (const char* name : {"m1", "m2", "m3"}) agent.send(envelope(name));
  // Replies are only counted here. The requests' order at the receiver is not assumed, so the
  // names are sorted before comparison.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(agent.read(), kOk) << i;
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> names;
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.at("Content-Encoding"), "snappy");
    EXPECT_EQ(r.headers.at("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(r.headers.at("X-Prometheus-Remote-Write-Version"), "0.1.0");
    auto n = test::metricNames(r.body);
    names.insert(names.end(), n.begin(), n.end());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"m1", "m2", "m3"}));
}

TEST(GatewayForwardTest, ReceiverThatStaysDownGets503AfterTheRetryBudget) {
  struct Case {
    const char* name;
    int status;  // 0: nothing listens
  } cases[] = {{"503", 503}, {"429", 429}, {"nothing listening", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeReceiver> receiver;
    // A closed port is taken in every case; when a receiver exists, its own url replaces it. For
    // status 0 each forward attempt finds nothing listening.
    std::string url = "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/api/v1/write";
    if (c.status != 0) {
      receiver = std::make_unique<FakeReceiver>(
          [&](const FakeReceiver::Request&, std::size_t) { return c.status; });
      url = receiver->url();
    }
    Gateway gw(forwardingTo(url));
    TestAgent agent(gw.port());
    agent.authenticate("u", "t");
    const auto start = std::chrono::steady_clock::now();
    agent.send(envelope("m"));
    // 5 s is well above the 400 ms forward budget.
    auto reply = agent.read(5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->rfind(R"({"status_code":503,"error":"remote-write receiver unavailable: )", 0),
              0u)
        << *reply;
    // Retried with back-off until the budget was spent, not given up at the first failure.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    if (receiver) {
      // Attempts can only be counted when a receiver exists; at least 3 shows the failures were
      // retried.
      EXPECT_GE(receiver->requestCount(), 3u);
    }
  }
}

TEST(GatewayForwardTest, RefusalsOfTheBodyPassThroughAndFaultsOfTheGatewayBecome502) {
  // The status comes from the metric name: "s404" becomes substr(1) "404", so 404. A body with no
  // names gets 500.
  FakeReceiver receiver([](const FakeReceiver::Request& r, std::size_t) {
    auto names = test::metricNames(r.body);
    return names.empty() ? 500 : std::stoi(names.front().substr(1));
  });
  Gateway gw(forwardingTo(receiver.url()));
  TestAgent agent(gw.port());
  agent.authenticate("u", "t");
  for (const char* name : {"s400", "s404", "s413", "s200"}) agent.send(envelope(name));
  std::vector<std::string> statuses;
  for (int i = 0; i < 4; ++i) {
    auto reply = agent.read();
    ASSERT_TRUE(reply.has_value());
    // Keeps the text up to the first comma or closing brace, for example
    // {"status_code":400,"error":...} becomes {"status_code":400.
    statuses.push_back(reply->substr(0, reply->find_first_of(",}")));
  }
  // 400, 413 and 200 reach the agent unchanged, while the receiver's 404 reaches it as 502.
  EXPECT_EQ(statuses, (std::vector<std::string>{R"({"status_code":400)", R"({"status_code":502)",
                                                R"({"status_code":413)", R"({"status_code":200)"}));
  // None of them was worth a retry.
  EXPECT_EQ(receiver.requestCount(), 4u);
}

TEST(GatewayForwardTest, FullQueueAnswers503AtOnce) {
  FakeReceiver receiver([](const FakeReceiver::Request&, std::size_t) { return 200; });
  receiver.hold();
  GatewayOptions o = forwardingTo(receiver.url());
  // One worker and a queue of one: "in-flight" occupies the worker, "queued" fills the queue, and
  // "overflow" has no room.
  o.forwardWorkers = 1;
  o.queueSize = 1;
  // 10 s keeps the held forward from giving up while the test checks the overflow reply.
  o.forwardTimeout = 10s;
  Gateway gw(o);

  TestAgent first(gw.port());
  first.authenticate("a", "t");
  first.send(envelope("in-flight"));
  ASSERT_TRUE(receiver.waitForRequests(1));
  first.send(envelope("queued"));
  // Sending the overflow before the gauge shows 1 could let it take the queue slot instead of
  // "queued".
  ASSERT_TRUE(waitForQueueDepth(*gw.server, 1));
  TestAgent second(gw.port());
  second.authenticate("b", "t");
  // The queue cannot take this one: it is answered while the receiver still holds the first.
  second.send(envelope("overflow"));
  EXPECT_EQ(second.read(2s), R"({"status_code":503,"error":"forward queue full"})");
  EXPECT_EQ(receiver.requestCount(), 1u);
  receiver.release();
  // Both of the first agent's replies arrive only after the release, in send order.
  EXPECT_EQ(first.read(), kOk);
  EXPECT_EQ(first.read(), kOk);
  std::vector<std::string> names;
  for (const auto& r : receiver.requests()) names.push_back(test::metricNames(r.body).at(0));
  EXPECT_EQ(names, (std::vector<std::string>{"in-flight", "queued"}));
}

TEST(GatewayForwardTest, RecoveredReceiverGetsEverythingAndRepliesKeepTheirOrder) {
  // The first requests fail as an outage would; "slow" bodies are answered late and "refused"
  // ones with 400, so forwarding finishes out of order while replies must not.
  std::atomic<int> failuresLeft{6};
  FakeReceiver receiver([&](const FakeReceiver::Request& r, std::size_t) {
    // fetch_sub returns the previous value, so the first six requests (values 6 down to 1) get 503
    // and every later request is judged by its name.
    if (failuresLeft.fetch_sub(1) > 0) return 503;
    auto name = test::metricNames(r.body).at(0);
    if (name.find("slow") != std::string::npos) std::this_thread::sleep_for(100ms);
    return name.find("refused") != std::string::npos ? 400 : 200;
  });
  GatewayOptions o = forwardingTo(receiver.url());
  o.forwardWorkers = 4;
  o.forwardTimeout = 5s;
  Gateway gw(o);

  constexpr int kAgents = 3;
  // Each agent sends six envelopes named a<agent>_<index>_<kind>, for example a1_2_refused.
  const std::vector<std::string> plan = {"slow", "fast", "refused", "fast", "slow", "fast"};
  std::vector<std::unique_ptr<TestAgent>> agents;
  for (int a = 0; a < kAgents; ++a) {
    agents.push_back(std::make_unique<TestAgent>(gw.port()));
    agents.back()->authenticate("agent-" + std::to_string(a), "t");
  }
  for (std::size_t i = 0; i < plan.size(); ++i) {
    for (int a = 0; a < kAgents; ++a) {
      agents[a]->send(envelope("a" + std::to_string(a) + "_" + std::to_string(i) + "_" + plan[i]));
    }
  }
  for (int a = 0; a < kAgents; ++a) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      SCOPED_TRACE("agent " + std::to_string(a) + " message " + std::to_string(i));
      auto reply = agents[a]->read();
      ASSERT_TRUE(reply.has_value());
      // 18 is the length of {"status_code":200, which also matches the 400 prefix. Each agent's
      // replies are checked in the order it sent them.
      EXPECT_EQ(reply->substr(0, 18),
                plan[i] == "refused" ? R"({"status_code":400)" : R"({"status_code":200)");
    }
  }
  // A multiset is used, and each name is checked for a count of at least 1, because a body may
  // have been stored more than once.
  std::multiset<std::string> stored;
  for (const auto& r : receiver.requests()) {
    for (const auto& n : test::metricNames(r.body)) stored.insert(n);
  }
  for (int a = 0; a < kAgents; ++a) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_GE(stored.count("a" + std::to_string(a) + "_" + std::to_string(i) + "_" + plan[i]),
                1u);
    }
  }
}

// Mode 0600, because the gateway refuses a credential file that other users can read, as the 0640
// refusal in the process test shows.
std::string privateFile(const test::TempDir& dir, const std::string& name,
                        const std::string& content) {
  const std::string path = dir.write(name, content);
  ::chmod(path.c_str(), 0600);
  return path;
}

TEST(GatewayForwardTlsTest, CredentialsAndTenantHeadersReachAnHttpsReceiver) {
  const test::SelfSignedCert cert = test::makeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  test::TempDir dir;
  const std::string caFile = dir.write("ca.pem", cert.certPem);
  struct Case {
    const char* name;
    const char* host;
    bool basic;
    std::string secret;
    std::string wantAuthorization;
  } cases[] = {
      {"bearer, by name", "localhost", false, "tok-7d1c9a", "Bearer tok-7d1c9a"},
      {"basic, by address", "127.0.0.1", true, "fleet:pw-9f3e", "Basic ZmxlZXQ6cHctOWYzZQ=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first body is refused as the receiver would refuse a tenant it does not know, so the
    // log has a forward failure in it too.
    FakeReceiver receiver([](const FakeReceiver::Request&, std::size_t i) { return i ? 204 : 401; },
                          &cert);
    const std::string url =
        "https://" + std::string(c.host) + ":" + std::to_string(receiver.port()) + "/insert/w";
    GatewayOptions o = forwardingTo(url);
    // Not quiet, so the forward failure of the first body is written to the log checked below.
    o.quiet = false;
    o.forwardCaFile = caFile;
    (c.basic ? o.forwardBasicAuthFile : o.forwardBearerTokenFile) =
        privateFile(dir, c.name, c.secret + "\n");
    // A header value containing a space must reach the receiver unchanged.
    o.forwardHeaders = {{"X-Scope-OrgID", "team-a"}, {"X-Tier", "edge 1"}};
    Gateway gw(o);
    TestAgent agent(gw.port());
    agent.authenticate("u", "t");
    agent.send(envelope("refused"));
    // The receiver's 401 is not retried and reaches the agent as 502.
    EXPECT_EQ(agent.read()->substr(0, 18), R"({"status_code":502)");
    agent.send(envelope("stored"));
    EXPECT_EQ(agent.read(), kOk);

    auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
      EXPECT_EQ(r.headers.at("Authorization"), c.wantAuthorization);
      EXPECT_EQ(r.headers.at("X-Scope-OrgID"), "team-a");
      EXPECT_EQ(r.headers.at("X-Tier"), "edge 1");
      // The Host header carries the URL's host together with its port.
      EXPECT_EQ(r.headers.at("Host"), std::string(c.host) + ":" + std::to_string(receiver.port()));
      EXPECT_EQ(r.headers.at("Content-Encoding"), "snappy");
      // SNI carries a DNS name, never an address.
      EXPECT_EQ(r.serverName, std::string(c.host) == "localhost" ? "localhost" : "");
    }
    EXPECT_EQ(test::metricNames(requests[1].body), std::vector<std::string>{"stored"});
    // The server is destroyed first, so the log is complete before it is read.
    gw.server.reset();
    const std::string log = gw.lines->all();
    EXPECT_NE(log.find("HTTP 401"), std::string::npos) << log;
    // The log must contain neither the secret file's content nor the credential part after the
    // scheme word, for example "tok-7d1c9a" in "Bearer tok-7d1c9a".
    EXPECT_EQ(log.find(c.secret), std::string::npos) << log;
    EXPECT_EQ(log.find(c.wantAuthorization.substr(c.wantAuthorization.find(' ') + 1)),
              std::string::npos)
        << log;
  }
}

TEST(GatewayForwardTlsTest, UntrustedReceiverGetsNothingAndTheLogSaysWhy) {
#ifdef HALVERN_SANITIZED
  // Under a sanitizer a forward's handshake with the test receiver now and then outlasts the
  // forward's timeout, and the log then names the timeout instead of the refusal checked here.
  GTEST_SKIP() << "handshake timing: not run in sanitizer builds";
#endif
  // receiverCert lists no address, otherCa is a separate certificate that does list one, and
  // otherName names only another host.
  const test::SelfSignedCert receiverCert = test::makeSelfSignedCert({"localhost"}, {});
  const test::SelfSignedCert otherCa = test::makeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  const test::SelfSignedCert otherName = test::makeSelfSignedCert({"receiver.example"}, {});
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* host;
    const test::SelfSignedCert* served;
    const std::string* trusted;  // null: the system's trust store
    const char* wantReason;
  } cases[] = {
      {"another CA", "localhost", &receiverCert, &otherCa.certPem, "self-signed certificate"},
      {"system trust store", "localhost", &receiverCert, nullptr, "self-signed certificate"},
      {"address not in the certificate", "127.0.0.1", &receiverCert, &receiverCert.certPem,
       "IP address mismatch"},
      {"name not in the certificate", "localhost", &otherName, &otherName.certPem,
       "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReceiver receiver([](const FakeReceiver::Request&, std::size_t) { return 200; }, c.served);
    GatewayOptions o = forwardingTo("https://" + std::string(c.host) + ":" +
                                    std::to_string(receiver.port()) + "/api/v1/write");
    // A null `trusted` leaves forwardCaFile unset, so verification falls back to the system's
    // trust store.
    if (c.trusted != nullptr) o.forwardCaFile = dir.write(c.name, *c.trusted);
    o.forwardBearerTokenFile = privateFile(dir, "token", "tok-5e2b");
    o.forwardTimeout = 1s;  // the refusals are retried until then
    Gateway gw(o);
    TestAgent agent(gw.port());
    agent.authenticate("u", "t");
    agent.send(envelope("m"));
    // 30 s is far above the 1 s forward budget, so the 503 arrives before this read gives up.
    auto reply = agent.read(30s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->rfind(R"({"status_code":503,"error":"remote-write receiver unavailable: )", 0),
              0u)
        << *reply;
    // The handshake fails before any HTTP request is sent, so the receiver records no request. At
    // least one failed handshake shows the connection did reach it.
    EXPECT_EQ(receiver.requestCount(), 0u);
    EXPECT_GE(receiver.failedHandshakes(), 1u);
    gw.server.reset();
    const std::string log = gw.lines->all();
    // The log names the host and port, the verification failure with its reason, and the subject
    // of the served certificate.
    EXPECT_NE(log.find("TLS handshake with " + std::string(c.host) + ":" +
                       std::to_string(receiver.port()) + ": certificate verify failed: " +
                       c.wantReason + " (subject /CN=halvern test gateway)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("tok-5e2b"), std::string::npos) << log;
  }
}

TEST(GatewayMetricsTest, PageCountsWhatWasReceivedAndForwarded) {
  std::atomic<int> calls{0};
  FakeReceiver receiver([&](const FakeReceiver::Request&, std::size_t) {
    return calls.fetch_add(1) == 0 ? 503 : 200;  // one failed attempt, then all stored
  });
  GatewayOptions o = forwardingTo(receiver.url());
  o.metricsListen = HostPort{"127.0.0.1", "0"};
  o.forwardWorkers = 1;
  auto tokens = TokenTable::parse("good t\n");
  // The parse result is dereferenced without an ok() check.
  Gateway gw(o, std::move(*tokens));
  ASSERT_TRUE(gw.server->metricsPort().has_value());

  // Sums the size of every frame the gateway received: the good login, the three envelopes, "[]"
  // and the failed login.
  std::size_t bytes = 0;
  TestAgent good(gw.port());
  const std::string auth = test::authMessage("good", "t");
  good.authenticate("good", "t");
  // `auth` is built only so its size can be counted as the login that authenticate() sent.
  bytes += auth.size();
  for (const char* name : {"x", "y", "z"}) {
    const std::string e = envelope(name);
    good.send(e);
    bytes += e.size();
    EXPECT_EQ(good.read(), kOk);
  }
  // "[]" is valid JSON but not a known message, so it is counted as invalid and answered 400.
  good.send("[]");
  bytes += 2;
  EXPECT_TRUE(good.read().has_value());
  {
    // A second connection with a wrong token makes connections_total 2 and adds one auth failure.
    TestAgent bad(gw.port());
    const std::string badAuth = test::authMessage("good", "wrong");
    bad.send(badAuth);
    bytes += badAuth.size();
    EXPECT_EQ(bad.read(), R"({"status_code":401,"error":"invalid credentials"})");
  }

  auto [status, page] = test::httpGet(*gw.server->metricsPort(), "/metrics");
  ASSERT_EQ(status, 200);
  auto m = test::parseMetricsPage(page);
  // Expected counts: two auth messages (the good and the bad login), three metrics messages, and
  // the single invalid one. All three envelopes are counted as forwarded even though one attempt
  // failed with 503, and the queue gauge is back to 0.
  EXPECT_EQ(m["halvern_gateway_connections_total"], 2);
  EXPECT_EQ(m["halvern_gateway_messages_received_total{type=\"auth\"}"], 2);
  EXPECT_EQ(m["halvern_gateway_messages_received_total{type=\"metrics\"}"], 3);
  EXPECT_EQ(m["halvern_gateway_messages_received_total{type=\"invalid\"}"], 1);
  EXPECT_EQ(m["halvern_gateway_received_bytes_total"], static_cast<double>(bytes));
  EXPECT_EQ(m["halvern_gateway_auth_failures_total"], 1);
  EXPECT_EQ(m["halvern_gateway_envelopes_forwarded_total"], 3);
  EXPECT_EQ(m["halvern_gateway_forward_failures_total{status=\"503\"}"], 1);
  EXPECT_EQ(m["halvern_gateway_forward_queue_depth"], 0);
  EXPECT_EQ(m["halvern_gateway_replies_total{status=\"200\"}"], 3);
  EXPECT_EQ(m["halvern_gateway_replies_total{status=\"400\"}"], 1);
  EXPECT_EQ(m["halvern_gateway_replies_total{status=\"401\"}"], 1);
  EXPECT_NE(page.find("# TYPE halvern_gateway_connections_open gauge\n"), std::string::npos);
  // Paths other than /metrics get 404.
  EXPECT_EQ(test::httpGet(*gw.server->metricsPort(), "/other").first, 404);
}

}  // namespace
}  // namespace halvern::gateway
