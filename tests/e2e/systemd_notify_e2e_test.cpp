// The built agent as a systemd notify service: what it tells the service manager at its start,
// while it runs (status and watchdog pings), around a reload and at its stop.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "support/gateway/test_gateway.h"
#include "support/notify_socket.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 30s;

// Reads datagrams until one starts with `prefix`; every one read is kept in `seen`.
std::optional<std::string> nextStartingWith(const test::NotifySocket& socket,
                                            const std::string& prefix,
                                            std::vector<std::string>& seen) {
  const auto deadline = Clock::now() + kWait;
  while (Clock::now() < deadline) {
    auto message = socket.receive(1s);
    if (!message) continue;
    seen.push_back(*message);
    if (message->starts_with(prefix)) return message;
  }
  return std::nullopt;
}

TEST(SystemdNotifyEndToEnd, ReadyStatusWatchdogReloadingAndStopping) {
  test::TestGateway gw;
  test::TempDir dir;
  test::writeIdentity(dir, "notify-user", "notify-token", "notify-machine");
  dir.write("cfg.yaml", "varnholt:\n  url: " + gw.url() +
                            "\nsend:\n  interval: 1s\n"
                            "collector:\n  disk:\n    enabled: false\n"
                            "  filesystem:\n    enabled: false\n");
  test::NotifySocket socket(dir.str() + "/notify");
  // A watchdog of two seconds: the agent pings every second while its collectors keep up.
  test::ChildProcess agent({"/usr/bin/env", "NOTIFY_SOCKET=" + socket.name(),
                            "WATCHDOG_USEC=2000000", test::kAgent, "-config", "cfg.yaml"},
                           dir.str(), dir.str());
  std::vector<std::string> seen;

  ASSERT_TRUE(nextStartingWith(socket, "READY=1", seen)) << agent.stderrText();
  EXPECT_TRUE(agent.waitForStderr("Agent manager started successfully", kWait));
  auto status = nextStartingWith(socket, "STATUS=", seen);
  ASSERT_TRUE(status) << agent.stderrText();
  EXPECT_NE(status->find("series sent in the last interval"), std::string::npos) << *status;
  // Several pings in a row: the timer goes on, and the collectors are seen to progress.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(nextStartingWith(socket, "WATCHDOG=1", seen)) << agent.stderrText();
  }

  agent.signal(SIGHUP);
  auto reloading = nextStartingWith(socket, "RELOADING=1", seen);
  ASSERT_TRUE(reloading) << agent.stderrText();
  EXPECT_NE(reloading->find("\nMONOTONIC_USEC="), std::string::npos) << *reloading;
  ASSERT_TRUE(nextStartingWith(socket, "READY=1", seen)) << agent.stderrText();
  EXPECT_TRUE(agent.waitForStderr("Configuration hot reload completed successfully", kWait));
  ASSERT_TRUE(nextStartingWith(socket, "WATCHDOG=1", seen)) << "pings go on after a reload";

  agent.signal(SIGTERM);
  ASSERT_TRUE(nextStartingWith(socket, "STOPPING=1", seen)) << agent.stderrText();
  EXPECT_EQ(agent.wait(kWait), 0);
}

}  // namespace
}  // namespace halvern
