// A real remote-write back end: agent -> local gateway -> VictoriaMetrics on loopback, and the
// series queried back with their identity labels.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::runProcess;
using test::TempDir;

// The directory the built binaries are run from, taken from the HALVERN_BINARY_DIR macro.
const std::string kBin = HALVERN_BINARY_DIR;
const char* kVictoriaMetrics = "/usr/bin/victoria-metrics";

// -g turns off URL globbing so the brackets in match[] pass through literally. Only stdout is
// returned, so a failed request gives text that is not "OK" and the polling simply goes on.
std::string curl(const std::string& url) {
  return runProcess({"/usr/bin/curl", "-sS", "-g", "--max-time", "5", url}, "/", 10s).out;
}

TEST(RemoteWriteEndToEndTest, SeriesReachVictoriaMetricsWithIdentityLabels) {
  if (!std::filesystem::exists(kVictoriaMetrics)) {
    GTEST_SKIP() << "victoria-metrics is not installed (scripts/setup.sh installs it)";
  }
  TempDir dir;
  const int vmPort = test::freeLoopbackPort();
  const std::string vm = "http://127.0.0.1:" + std::to_string(vmPort);
  // The database's storage lives under the temporary directory.
  ChildProcess db({kVictoriaMetrics, "-storageDataPath=" + dir.str() + "/vm-data",
                   "-httpListenAddr=127.0.0.1:" + std::to_string(vmPort), "-retentionPeriod=1d",
                   "-search.disableCache"},
                  dir.str(), dir.str());
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // The server is polled until it reports healthy or 60 s pass; each round also fails at once,
  // with the database's stderr, if the database has exited.
  while (curl(vm + "/health") != "OK" && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(db.wait(100ms).has_value()) << db.stderrText();
  }
  // The health check is repeated because the loop also ends when the deadline passes.
  ASSERT_EQ(curl(vm + "/health"), "OK");

  const int gwPort = test::freeLoopbackPort();
  ChildProcess gateway({kBin + "/halvern-local-gateway", "--listen",
                        "127.0.0.1:" + std::to_string(gwPort), "--forward", vm + "/api/v1/write"},
                       dir.str(), dir.str());
  // These credential files have no trailing newline, unlike those written by writeIdentity.
  dir.write(".uuid", "user-e2e-42");
  dir.write(".token", "token-e2e");
  dir.write(".machine_id", "machine-e2e-7");
  dir.write("cfg.yaml", "varnholt:\n  url: ws://127.0.0.1:" + std::to_string(gwPort) +
                            "\nsend:\n  interval: 1s\ncache:\n  retry_interval_seconds: 1\n");
  ChildProcess agent({kBin + "/halvern-metric-agent", "-config", "cfg.yaml"}, dir.str(), dir.str());

  const std::string query = vm + "/api/v1/export?match[]=halvern_memory_total_kilobytes";
  std::string exported;
  deadline = std::chrono::steady_clock::now() + 60s;
  // The export is polled until the metric name appears; agent.wait paces the loop and stops it if
  // the agent exits.
  while (std::chrono::steady_clock::now() < deadline) {
    exported = curl(query);
    if (exported.find("halvern_memory_total_kilobytes") != std::string::npos) break;
    ASSERT_FALSE(agent.wait(200ms).has_value()) << agent.stderrText();
  }
  EXPECT_NE(exported.find("\"user_uuid\":\"user-e2e-42\""), std::string::npos)
      << exported << "\n"
      << gateway.stderrText() << agent.stderrText();
  EXPECT_NE(exported.find("\"machine_id\":\"machine-e2e-7\""), std::string::npos) << exported;
  EXPECT_NE(exported.find("\"job\":\"halvern-metric-agent\""), std::string::npos) << exported;
  // The gateway's stderr must hold no "forward:" text.
  EXPECT_EQ(gateway.stderrText().find("forward:"), std::string::npos) << gateway.stderrText();

  agent.signal(SIGTERM);
  // On SIGTERM the agent must exit with status 0 within 30 s.
  EXPECT_EQ(agent.wait(30s), 0);
}

}  // namespace
}  // namespace halvern
