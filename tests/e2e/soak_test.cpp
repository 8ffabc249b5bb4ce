// A gateway that drops the connection every few messages, for minutes, at a 1 s interval: every
// batch the agent collected must reach the gateway or be accounted for by a logged drop.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "e2e_support.h"
#include "ledger.h"
#include "support/gateway/envelope_decoder.h"
#include "support/gateway/test_gateway.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::countOf;
using test::TempDir;
using test::TestGateway;

using test::kAgent;

// Two minutes unless HALVERN_SOAK_SECONDS says otherwise (for a longer soak by hand).
std::chrono::seconds soakDuration() {
  const char* env = std::getenv("HALVERN_SOAK_SECONDS");
  return std::chrono::seconds(env != nullptr ? std::max(5, std::atoi(env)) : 120);
}

// Refuses every third envelope or so, with each kind of failure reply the agent must retry.
std::optional<std::string> flakyBackEnd(std::size_t n) {
  switch (n % 9) {
    case 1:
      return R"({"status_code":502,"error":"back end down"})";
    case 4:
      return R"({"status_code":429})";
    case 6:
      return R"({"message":"Metrics were not successfully stored"})";
    default:
      return std::nullopt;
  }
}

TEST(SoakTest, FlappingGatewayWithFailureRepliesLosesNoBatch) {
  constexpr auto kInterval = 1000ms;
  test::StoringResponder responder;
  responder.setPolicy(flakyBackEnd);
  TestGateway gw;
  responder.attach(gw);
  gw.closeAfter(5);  // the authentication and four envelopes per connection
  TempDir dir;
  test::writeIdentity(dir, "soak-user", "soak-token", "soak-machine");
  dir.write("cfg.yaml",
            "log:\n  level: debug\n"
            "varnholt:\n  url: " +
                gw.url() +
                "\n  timeout: 2s\n"
                "send:\n  interval: 1s\n"
                "collector:\n  system:\n    enabled: true\n"
                "cache:\n  retry_interval_seconds: 1\n  max_retry_attempts: 1000\n");
  ChildProcess agent({kAgent, "-config", "cfg.yaml"}, dir.str(), dir.str());
  ASSERT_TRUE(agent.waitForStderr("Agent manager started successfully", 30s)) << agent.stderrText();

  std::this_thread::sleep_for(soakDuration());
  ASSERT_FALSE(agent.wait(0ms).has_value()) << agent.stderrText();
  gw.closeAfter(0);
  responder.setPolicy(nullptr);

  // Once the gateway stays up and stores everything, everything forwarded so far is stored (or
  // was dropped) shortly, and the batches the cache still held fill every gap.
  const test::LogAccount before = test::accountFromLog(agent.stderrText());
  const bool settled = test::waitUntilEverythingStored(agent, responder, kInterval, 30s);
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait(30s), 0) << agent.stderrText();

  const test::LogAccount log = test::accountFromLog(agent.stderrText());
  const test::GatewayAccount got = test::accountFromGateway(responder.stored(), kInterval);
  std::cout << "connections " << gw.connections() << ", batches forwarded " << log.forwarded
            << ", received " << got.batches << ", logged drops " << log.dropped
            << ", missing between received " << got.missingBetween << "\n";
  EXPECT_GT(gw.connections(), soakDuration().count() / 3) << "the gateway should close often";
  EXPECT_GE(got.batches + before.dropped, before.forwarded)
      << "batches forwarded before the gateway settled were never stored";
  EXPECT_LE(got.batches, log.forwarded) << "the gateway holds batches the agent never forwarded";
  EXPECT_LE(got.missingBetween, log.dropped)
      << "a collection is missing without a logged drop"
      << (settled ? "" : " (the gateway had not stored everything 30 s after it settled)");
}

}  // namespace
}  // namespace halvern
