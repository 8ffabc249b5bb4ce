// The built agent against a gateway that misbehaves on purpose: replies far too large, garbage,
// binary frames, bytes that are no frame, ping floods, handshakes that never finish and a peer that
// never reads. The agent keeps collecting and sending, stays small, and still stops at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "e2e_support.h"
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

struct HostileGatewayTest : ::testing::Test {
  TestGateway gw;
  TempDir dir;

  // `timeout` bounds dials, writes and answers: short where the test needs them to end, long
  // where one ending by chance on a slow machine would add a connection the test does not expect.
  std::unique_ptr<ChildProcess> startAgent(const std::string& timeout = "1s") {
    return test::startAgentAgainst(dir, "hostile", gw.url(), "  timeout: " + timeout + "\n",
                                   "  max_retry_attempts: 1000\n");
  }

  // More envelopes arrive: sending goes on.
  void expectSendingGoesOn(const ChildProcess& agent) {
    const std::size_t n = gw.messages().size();
    EXPECT_TRUE(gw.waitForMessages(n + 3, kWait)) << agent.stderrText();
  }

  // SIGTERM ends the agent cleanly and soon, whatever the gateway is doing.
  static void expectPromptStop(ChildProcess& agent) {
    ASSERT_TRUE(agent.waitForStderr("Agent manager started successfully", kWait));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(15s), 0) << agent.stderrText();
  }
};

#ifndef HALVERN_SANITIZED  // the sanitizers' shadow memory dwarfs the agent's own
// Peak resident set of a process, in KiB.
long peakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == "VmHWM:") {
      in >> value;
      break;
    }
  }
  return value;
}
#endif

TEST_F(HostileGatewayTest, OversizedGarbledAndBinaryRepliesNeverStopSending) {
  // Reading a 64 MiB reply keeps the agent's loop busy for seconds on a loaded or sanitized
  // build; with a 1 s timeout a dial or write could then end by chance and cost a connection.
  auto agent = startAgent("30s");
  ASSERT_TRUE(gw.waitForMessages(2, kWait)) << agent->stderrText();

  // Garbage inside well-formed frames is logged (once per retry interval); the connection stays.
  gw.push(Frame::text("{not json"));
  gw.push(Frame::bin(std::string("\x00\x01\xff\xfe\x04", 5)));
  ASSERT_TRUE(agent->waitForStderr("Failed to parse WebSocket response", kWait))
      << agent->stderrText();
  EXPECT_EQ(gw.connections(), 1u);

  // Each of these is a read error: the agent drops the connection and dials again for the next
  // batch. A reply of hundreds of MiB is refused once it passes the limit, never held whole.
  const std::pair<const char*, std::function<void()>> breakers[] = {
      {"oversized reply", [&] { gw.push(Frame::text(std::string(std::size_t{256} << 20, 'x'))); }},
      {"text that is not UTF-8", [&] { gw.push(Frame::text("\xff\xfe\xfd")); }},
      {"bytes that are no frame", [&] { gw.pushRaw("\x8f\x7f garbage, a reserved opcode"); }},
  };
  for (const auto& [what, breakConnection] : breakers) {
    SCOPED_TRACE(what);
    const std::size_t connections = gw.connections();
    // The read error itself is logged once per retry interval with the rest of an outage's
    // entries; each lost connection is logged.
    const int lost = test::countOf(agent->stderrText(), "Disconnected from WebSocket gateway");
    breakConnection();
    ASSERT_TRUE(agent->waitForStderr("Disconnected from WebSocket gateway", kWait, lost + 1))
        << agent->stderrText();
    // The next breaker needs a connection to break: wait until the agent has dialled again.
    ASSERT_TRUE(gw.waitForConnections(connections + 1, kWait)) << agent->stderrText();
  }
  expectSendingGoesOn(*agent);
#ifndef HALVERN_SANITIZED
  // Refused replies are never held whole: at most the 64 MiB limit, while its buffer grows.
  EXPECT_LT(peakResidentKiB(agent->pid()), 112 * 1024);
#endif
  expectPromptStop(*agent);
}

TEST_F(HostileGatewayTest, PingFloodDoesNotStarveSending) {
  auto agent = startAgent();
  ASSERT_TRUE(gw.waitForMessages(2, kWait)) << agent->stderrText();
  gw.floodPings(1'000'000);
  std::this_thread::sleep_for(1500ms);  // past the first collections' burst
  expectSendingGoesOn(*agent);
  EXPECT_EQ(gw.connections(), 1u) << agent->stderrText();
  expectPromptStop(*agent);
}

TEST_F(HostileGatewayTest, StalledHandshakesAndANonReadingPeerNeverHangTheAgent) {
  // Every dial stalls after TCP: the agent starts in cache mode and each attempt ends at the
  // timeout.
  gw.stallHandshakes(true);
  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForStderr("WebSocket connection failed, starting in cache mode", kWait))
      << agent->stderrText();
  // Each dial again ends at the timeout, and the agent dials once more.
  ASSERT_TRUE(gw.waitForAccepted(gw.accepted() + 1, kWait)) << agent->stderrText();

  // Handshakes work again: what was cached arrives.
  gw.stallHandshakes(false);
  ASSERT_TRUE(agent->waitForStderr("Successfully sent cached metrics via WebSocket", kWait))
      << agent->stderrText();

  // A peer that upgrades and then never reads: the agent goes on writing into the socket's
  // buffers until they fill, and still stops at once.
  gw.stopReading(true);
  gw.dropConnections();
  ASSERT_TRUE(gw.waitForConnections(gw.connections() + 1, kWait)) << agent->stderrText();
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(agent->wait(0ms).has_value()) << agent->stderrText();
  expectPromptStop(*agent);
}

}  // namespace
}  // namespace halvern
