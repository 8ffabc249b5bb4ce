// The built agent against gateways whose answers must be believed: one that refuses the
// credentials at the start, and one that answers every message with something that is no reply.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "e2e_support.h"
#include "support/gateway/envelope_decoder.h"
#include "support/gateway/test_gateway.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::Frame;
using test::TempDir;
using test::TestGateway;

constexpr auto kWait = 30s;

struct GatewayAnswersTest : ::testing::Test {
  TestGateway gw;
  TempDir dir;

  std::unique_ptr<ChildProcess> startAgent(const std::string& extra = "") {
    return test::startAgentAgainst(dir, "answers", gw.url(), "  timeout: 1s\n" + extra);
  }
};

TEST_F(GatewayAnswersTest, CredentialsRefusedAtTheStartEndTheAgentWithStatusOne) {
  gw.replyToEach(Frame::text(R"({"status_code":401,"error":"invalid token"})"));
  auto agent = startAgent("  auth_retry_attempts: 1\n");
  ASSERT_EQ(agent->wait(kWait), 1) << agent->stderrText();
  const std::string log = agent->stderrText();
  EXPECT_EQ(test::countOf(log,
                          "level=fatal msg=\"Failed to authenticate with WebSocket gateway "
                          "after all retry attempts\" error=\"authentication failed after 1 "
                          "attempts: authentication rejected with status 401: invalid "
                          "token\""),
            1)
      << log;
  EXPECT_EQ(test::countOf(log, "Successfully authenticated with WebSocket gateway"), 0) << log;
  EXPECT_EQ(test::countOf(log, "Agent manager started successfully"), 0) << log;
  EXPECT_EQ(gw.connections(), 1u);
}

// Every message, the AuthMessage included, is answered with a plain-text "Internal Server
// Error": the agent reconnects after each timeout, logs the garbage at most once a retry
// interval, and counts nothing as delivered.
TEST_F(GatewayAnswersTest, APlainTextServerErrorForEveryMessageDeliversNothing) {
  gw.replyToEach(Frame::text("Internal Server Error"));
  const auto started = std::chrono::steady_clock::now();
  auto agent = startAgent();
  // It leaves each connection at the timeout and dials again (the warning itself is written
  // once per retry interval with the rest of the outage's entries).
  ASSERT_TRUE(gw.waitForConnections(5, kWait)) << agent->stderrText();
  ASSERT_TRUE(agent->waitForStderr("Gateway left a message unanswered, reconnecting", kWait))
      << agent->stderrText();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(kWait), 0) << agent->stderrText();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // What the agent reports of itself in its batches: nothing confirmed, ever.
  int reports = 0;
  for (const auto& m : gw.messages()) {
    auto env = test::decodeEnvelope(m.payload);
    if (!env.ok()) continue;
    for (const auto& ts : env->series) {
      if (ts.labels.empty() || ts.labels[0].value != "halvern_agent_sent_series_total") continue;
      ++reports;
      ASSERT_FALSE(ts.samples.empty());
      EXPECT_EQ(ts.samples[0].value, 0) << "counted as delivered";
    }
  }
  EXPECT_GT(reports, 0);
  const std::string log = agent->stderrText();
  const int parseErrors = test::countOf(log, "Failed to parse WebSocket response");
  EXPECT_GE(parseErrors, 1) << log;
  EXPECT_LE(parseErrors, static_cast<int>(seconds) + 1) << log;
  EXPECT_LT(static_cast<std::size_t>(parseErrors), gw.messages().size());
}

}  // namespace
}  // namespace halvern
