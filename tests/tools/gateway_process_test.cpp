// The built halvern-local-gateway as a child process: a stop signal drains the forward queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"
#include "tools/gateway_peers.h"

namespace halvern::test {
namespace {

using namespace std::chrono_literals;

// Runs the freshly built executable from the build directory named by HALVERN_BINARY_DIR at
// compile time, so these tests need that binary to have been built first.
const std::string kGateway = std::string(HALVERN_BINARY_DIR) + "/halvern-local-gateway";

// A gateway port of 0 means the start line was never seen; each test checks it with ASSERT_NE
// before connecting.
struct Ports {
  std::uint16_t gateway = 0;
  std::uint16_t metrics = 0;
};

// The ports from the start line "listening on ws://127.0.0.1:PORT ... metrics on http://...".
Ports waitForPorts(ChildProcess& child) {
  const std::regex started(
      R"(listening on ws://127\.0\.0\.1:(\d+) .* metrics on http://127\.0\.0\.1:(\d+)/metrics)");
  // Rereads the whole stdout collected so far on each pass, for up to 20 s.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    const std::string out = child.stdoutText();
    if (std::regex_search(out, m, started)) {
      return {static_cast<std::uint16_t>(std::stoi(m[1])),
              static_cast<std::uint16_t>(std::stoi(m[2]))};
    }
    // child.wait(20ms) serves as the poll delay, and it also ends the loop early once the child
    // has exited, because a dead gateway will never print the line.
    if (child.wait(20ms)) break;
  }
  // A non-fatal failure carrying the child's stderr; the zero ports returned make the caller's
  // ASSERT_NE stop the test.
  ADD_FAILURE() << "the gateway did not start: " << child.stderrText();
  return {};
}

// Waits until the gateway's metrics page shows `n` metrics messages received.
bool waitForMessages(std::uint16_t metricsPort, double n) {
  // The gateway is another process, so its counter is read over HTTP. A sample that is not on the
  // page yet reads as 0.0, because map::operator[] inserts it, and polling goes on.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto page = parseMetricsPage(httpGet(metricsPort, "/metrics").second);
    if (page["halvern_gateway_messages_received_total{type=\"metrics\"}"] >= n) return true;
    std::this_thread::sleep_for(10ms);  // polling another process
  }
  return false;
}

struct Case {
  const char* name;
  bool receiverRecovers;  // released after the stop signal, inside the drain time
  // Passed verbatim as --drain-timeout, for example "30s" or "200ms".
  const char* drainTimeout;
  // The reply expected for each of the two envelopes.
  std::string wantReply;
};

class GatewayStopTest : public ::testing::TestWithParam<Case> {};

// The receiver is held, so with one forward worker "first" stays unanswered at the receiver and
// "second" waits behind it. Drained: the release inside the 30 s drain answers both with 200 and
// the receiver records 2 requests. DrainTimeUp: nothing is released, so the 200 ms drain ends,
// both get 503, and only the first request was recorded.
TEST_P(GatewayStopTest, StopSignalDrainsAnswersEveryEnvelopeAndExitsZero) {
  const Case& c = GetParam();
  FakeReceiver receiver([](const FakeReceiver::Request&, std::size_t) { return 200; });
  receiver.hold();
  TempDir dir;
  // A forward timeout of 1m outlasts either drain timeout, so the drain timeout, not a forward
  // give-up, decides each case.
  ChildProcess gw({kGateway, "--listen", "127.0.0.1:0", "--quiet", "--forward", receiver.url(),
                   "--forward-workers", "1", "--forward-timeout", "1m", "--drain-timeout",
                   c.drainTimeout, "--metrics-listen", "127.0.0.1:0"},
                  dir.str(), dir.str());
  const Ports ports = waitForPorts(gw);
  ASSERT_NE(ports.gateway, 0);
  TestAgent agent(ports.gateway);
  agent.authenticate("u", "t");
  agent.send(envelope("first"));
  agent.send(envelope("second"));
  // Waiting for the receiver's request and for the received counter means the gateway holds both
  // envelopes before the signal is sent.
  ASSERT_TRUE(receiver.waitForRequests(1));
  ASSERT_TRUE(waitForMessages(ports.metrics, 2));

  gw.signal(SIGTERM);
  ASSERT_TRUE(gw.waitForStderr("stopping on SIGTERM", 10s)) << gw.stderrText();
  // The release happens only after the stop was logged, so these replies come from the drain and
  // not from normal forwarding.
  if (c.receiverRecovers) receiver.release();
  EXPECT_EQ(agent.read(), c.wantReply);
  EXPECT_EQ(agent.read(), c.wantReply);
  EXPECT_EQ(agent.read(), std::nullopt);
  EXPECT_EQ(agent.closeCode(), 1001);  // going away
  EXPECT_EQ(gw.wait(10s), 0) << gw.stderrText();
  // 2 when both envelopes were forwarded. 1 when only the held first request was recorded.
  EXPECT_EQ(receiver.requestCount(), c.receiverRecovers ? 2u : 1u);
}

// The empty prefix plus this name generator names the instances Drained and DrainTimeUp.
INSTANTIATE_TEST_SUITE_P(
    , GatewayStopTest,
    ::testing::Values(Case{"Drained", true, "30s", R"({"status_code":200})"},
                      Case{"DrainTimeUp", false, "200ms",
                           R"({"status_code":503,"error":"gateway is shutting down"})"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(GatewayProcessTest, ForwardsOverHttpsWithItsCredentialsAndNeverPrintsThem) {
  const SelfSignedCert cert = makeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  FakeReceiver receiver([](const FakeReceiver::Request&, std::size_t) { return 204; }, &cert);
  TempDir dir;
  // The trailing newline is not expected in the header: the check below wants exactly "Bearer
  // tok-c0ffee-41".
  const std::string token = dir.write("token", "tok-c0ffee-41\n");
  const std::vector<std::string> args = {kGateway,
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--forward",
                                         receiver.url(),
                                         "--forward-ca-file",
                                         dir.write("ca.pem", cert.certPem),
                                         "--forward-bearer-token-file",
                                         token,
                                         "--forward-header",
                                         "X-Scope-OrgID: team-a",
                                         "--metrics-listen",
                                         "127.0.0.1:0"};

  // Readable by the group: refused at start, the file named, its content not.
  ::chmod(token.c_str(), 0640);
  {
    // Same arguments with the file at mode 0640: the gateway must exit with 1 and name the path
    // and mode on stderr.
    ChildProcess refused(args, dir.str(), dir.str());
    EXPECT_EQ(refused.wait(10s), 1);
    EXPECT_NE(refused.stderrText().find("--forward-bearer-token-file: " + token +
                                        ": mode 0640 lets other users read or change it"),
              std::string::npos)
        << refused.stderrText();
    // "c0ffee" is a fragment of the token, so finding it anywhere would mean the file's content
    // was printed.
    EXPECT_EQ(refused.stderrText().find("c0ffee"), std::string::npos);
  }

  ::chmod(token.c_str(), 0600);
  ChildProcess gw(args, dir.str(), dir.str());
  const Ports ports = waitForPorts(gw);
  ASSERT_NE(ports.gateway, 0);
  TestAgent agent(ports.gateway);
  agent.authenticate("u", "t");
  agent.send(envelope("over-tls"));
  EXPECT_EQ(agent.read(), R"({"status_code":200})");
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("Authorization"), "Bearer tok-c0ffee-41");
  EXPECT_EQ(requests[0].headers.at("X-Scope-OrgID"), "team-a");
  gw.signal(SIGTERM);
  EXPECT_EQ(gw.wait(10s), 0) << gw.stderrText();
  // Both streams are searched after exit, so every line the gateway ever printed is included.
  const std::string printed = gw.stdoutText() + gw.stderrText();
  EXPECT_NE(printed.find("forwarding to " + receiver.url()), std::string::npos) << printed;
  EXPECT_EQ(printed.find("c0ffee"), std::string::npos) << printed;
}

}  // namespace
}  // namespace halvern::test
