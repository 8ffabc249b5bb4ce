// Starts, reloads and stops of the built agent that ordinary operations get wrong: a reload that
// cannot be prepared, blank or endless credential files, FIFOs where files belong, a reload
// signal during the start, a stop during a reload's dial, an empty file written in place, and
// configuration directories replaced under the watcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "support/gateway/envelope_decoder.h"
#include "support/gateway/test_gateway.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;
using test::TestGateway;

constexpr auto kWait = 30s;

struct LifecycleTest : ::testing::Test {
  TestGateway gw;
  TempDir dir;

  LifecycleTest() { test::writeIdentity(dir, "life-user", "life-token", "life-machine"); }

  std::string config(const std::string& url, const std::string& varnholtExtra = "",
                     const std::string& timeout = "5s") const {
    return "varnholt:\n  url: " + url + "\n  timeout: " + timeout + "\n" + varnholtExtra +
           "send:\n  interval: 1s\n"
           "collector:\n  disk:\n    enabled: false\n  filesystem:\n    enabled: false\n";
  }
  // Replaces the file by a rename, as deployment tools do.
  void writeConfig(const std::string& text, const std::string& name = "cfg.yaml") const {
    // The temporary file sits in the same directory as the target, so the rename replaces the
    // entry in one step and a reload never reads a half-written configuration.
    dir.write(name + ".tmp", text);
    std::filesystem::rename(dir.path() / (name + ".tmp"), dir.path() / name);
  }
  std::unique_ptr<ChildProcess> start(const std::string& path = "cfg.yaml") const {
    return std::make_unique<ChildProcess>(std::vector<std::string>{test::kAgent, "-config", path},
                                          dir.str(), dir.str());
  }
  // More envelopes on the same connection: the running components were left alone.
  void expectSendingGoesOnUntouched(const ChildProcess& agent) {
    // The count is taken before waiting, so the three envelopes waited for are new ones. A
    // connection count still at one shows the sender was neither stopped nor dialled again.
    const std::size_t before = gw.messages().size();
    EXPECT_TRUE(gw.waitForMessages(before + 3, kWait)) << agent.stderrText();
    EXPECT_EQ(gw.connections(), 1u) << agent.stderrText();
  }
};

// The broken reload must fail while it is being prepared. No "Stopping WebSocket sender" line and
// an unchanged connection prove the running components were never torn down.
TEST_F(LifecycleTest, AReloadThatCannotBePreparedLeavesTheRunningAgentAlone) {
  writeConfig(config(gw.url()));
  auto agent = start();
  ASSERT_TRUE(agent->waitForStderr("Agent manager started successfully", kWait));
  // Three envelopes show the agent is sending before its configuration is changed.
  ASSERT_TRUE(gw.waitForMessages(3, kWait));
  // A credential path that does not exist.
  writeConfig(config(gw.url(), "  user_uuid: ./missing-uuid\n"));
  ASSERT_TRUE(agent->waitForStderr("Failed to apply new configuration during hot reload", kWait))
      << agent->stderrText();
  EXPECT_EQ(test::countOf(agent->stderrText(), "Stopping WebSocket sender"), 0);
  expectSendingGoesOnUntouched(*agent);
  // An empty file written in place (a SIGHUP in the middle of a rewrite) is refused, not taken
  // for the built-in defaults.
  dir.write("cfg.yaml", "");
  ASSERT_TRUE(agent->waitForStderr("configuration file is empty", kWait)) << agent->stderrText();
  expectSendingGoesOnUntouched(*agent);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(kWait), 0);
}

TEST_F(LifecycleTest, CredentialFilesThatCannotServeEndTheStartAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    std::string varnholtExtra;
    const char* errorPart;
  };
  // Each case spoils one credential in `prepare`, points the configuration at it through
  // `varnholtExtra`, and names a fragment expected in the fatal log line. Reading /dev/zero would
  // never reach an end, and opening a FIFO could wait for a writer, so both must be refused by
  // file type.
  const Case cases[] = {
      {"blank machine id", [](const TempDir& d) { d.write(".machine_id", " \n\t"); }, "",
       "file is empty"},
      {"endless token", [](const TempDir&) {}, "  agent_token: /dev/zero\n", "not a regular file"},
      {"FIFO for a user UUID",
       [](const TempDir& d) { ::mkfifo((d.str() + "/fifo-uuid").c_str(), 0600); },
       "  user_uuid: ./fifo-uuid\n", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps one case's FIFO or blank file out of the next. `prepare`
    // runs after writeIdentity so that it can overwrite a file writeIdentity made, such as
    // .machine_id.
    TempDir d;
    test::writeIdentity(d, "u", "t", "m");
    c.prepare(d);
    d.write("cfg.yaml", config(gw.url(), c.varnholtExtra));
    ChildProcess agent({test::kAgent, "-config", "cfg.yaml"}, d.str(), d.str());
    EXPECT_EQ(agent.wait(kWait), 1) << agent.stderrText();
    const std::string log = agent.stderrText();
    EXPECT_EQ(test::countOf(log, "level=fatal"), 1) << log;
    EXPECT_NE(log.find(c.errorPart), std::string::npos) << log;
    // The gateway is shared by all cases, so the count stays zero only if no case ever sent
    // anything.
    EXPECT_EQ(gw.messages().size(), 0u) << "nothing is sent before the identity is known";
  }
}

TEST_F(LifecycleTest, AFifoInPlaceOfTheConfigurationNeverBlocks) {
  // The FIFO has no writer; a plain open for reading would wait for one forever. The agent must
  // reject it by type and exit with status 1.
  ASSERT_EQ(::mkfifo((dir.str() + "/fifo.yaml").c_str(), 0600), 0);
  auto agent = start("fifo.yaml");
  EXPECT_EQ(agent->wait(kWait), 1) << agent->stderrText();
  EXPECT_NE(agent->stderrText().find("not a regular file"), std::string::npos)
      << agent->stderrText();
}

TEST_F(LifecycleTest, AFifoInPlaceOfTheCacheFileIsLoggedAndTheAgentRuns) {
  const std::string cacheDir = dir.str() + "/state";
  std::filesystem::create_directories(cacheDir);
  // The FIFO takes the place the disk backup reads at start. The agent must log the failed read
  // and still start and send.
  ASSERT_EQ(::mkfifo((cacheDir + "/metrics_cache.json").c_str(), 0600), 0);
  writeConfig(config(gw.url()) +
              "cache:\n  disk_backup:\n    enabled: true\n    path: " + cacheDir + "\n");
  auto agent = start();
  ASSERT_TRUE(agent->waitForStderr("Agent manager started successfully", kWait))
      << agent->stderrText();
  EXPECT_NE(agent->stderrText().find("Failed to read cache file"), std::string::npos);
  EXPECT_TRUE(gw.waitForMessages(3, kWait));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(kWait), 0);
}

TEST_F(LifecycleTest, AReloadSignalDuringTheStartIsAppliedOnceTheStartIsOver) {
  // The stalled handshake keeps the start inside its first dial for the 2 s timeout. SIGHUP
  // arrives once that dial has been accepted, so the reload signal lands while the start is still
  // under way.
  gw.stallHandshakes(true);  // the first dial waits for the whole timeout
  writeConfig(config(gw.url(), "", "2s"));
  auto agent = start();
  ASSERT_TRUE(agent->waitForStderr("Attempting WebSocket authentication", kWait));
  ASSERT_TRUE(gw.waitForAccepted(1));
  agent->signal(SIGHUP);
  ASSERT_TRUE(agent->waitForStderr("Agent manager started successfully", kWait))
      << agent->stderrText();
  ASSERT_TRUE(agent->waitForStderr("Configuration hot reload completed successfully", kWait))
      << agent->stderrText();
  // wait(0ms) returns no value while the process is still running.
  EXPECT_FALSE(agent->wait(0ms).has_value()) << "SIGHUP must not end the agent";
  const std::string log = agent->stderrText();
  // Both lines were already asserted present, so neither find returns npos here. The comparison
  // checks only their order: the reload is applied after the start finishes.
  EXPECT_LT(log.find("Agent manager started successfully"),
            log.find("Configuration hot reload completed successfully"));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(kWait), 0);
}

TEST_F(LifecycleTest, AStopDuringAReloadsDialEndsTheAgentAtOnce) {
  // With a 60 s timeout the reload's dial to the stalled gateway could wait a minute. SIGTERM must
  // end the agent within 2 s regardless.
  writeConfig(config(gw.url(), "", "60s"));
  auto agent = start();
  ASSERT_TRUE(agent->waitForStderr("Agent manager started successfully", kWait));
  // The reload points at a gateway that never answers the upgrade.
  TestGateway stalled;
  stalled.stallHandshakes(true);
  writeConfig(config(stalled.url(), "", "60s"));
  // The stalled gateway accepting a connection shows the reload's dial has begun before the stop
  // is sent.
  ASSERT_TRUE(stalled.waitForAccepted(1, kWait)) << agent->stderrText();
  // The steady clock measures the stop time, so a change to the wall clock cannot distort the 2 s
  // bound.
  const auto stopAt = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(kWait), 0) << agent->stderrText();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s);
  const std::string log = agent->stderrText();
  EXPECT_NE(log.find("Halvern Metric Agent stopped"), std::string::npos) << log;
}

// The whole configuration directory is moved aside and a new one created. The new file differs in
// metrics_prefix, so a completed reload shows the agent read the file in the new directory.
TEST_F(LifecycleTest, AReplacedConfigurationDirectoryIsWatchedAgain) {
  std::filesystem::create_directories(dir.path() / "conf");
  writeConfig(config(gw.url()), "conf/cfg.yaml");
  auto agent = start("conf/cfg.yaml");
  ASSERT_TRUE(agent->waitForStderr("Agent manager started successfully", kWait));
  std::filesystem::rename(dir.path() / "conf", dir.path() / "conf.old");
  std::filesystem::create_directories(dir.path() / "conf");
  writeConfig(config(gw.url()) + "metrics_prefix: moved_\n", "conf/cfg.yaml");
  ASSERT_TRUE(agent->waitForStderr("Configuration hot reload completed successfully", kWait))
      << agent->stderrText();
  EXPECT_NE(agent->stderrText().find("Configuration directory watch re-armed"), std::string::npos);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(kWait), 0);
}

// Updating the ..data link swaps the configuration in one step: a new link ..data_tmp is renamed
// over ..data. conf/cfg.yaml itself never changes; only the directory it resolves through does,
// and the agent must still reload.
TEST_F(LifecycleTest, AConfigMapStyleLinkSwapReloads) {
  // conf/cfg.yaml -> ..data/cfg.yaml, ..data -> ..v1; an update makes ..v2 and swaps ..data.
  const auto conf = dir.path() / "conf";
  std::filesystem::create_directories(conf / "..v1");
  dir.write("conf/..v1/cfg.yaml", config(gw.url()));
  std::filesystem::create_directory_symlink("..v1", conf / "..data");
  std::filesystem::create_symlink("..data/cfg.yaml", conf / "cfg.yaml");
  auto agent = start("conf/cfg.yaml");
  ASSERT_TRUE(agent->waitForStderr("Agent manager started successfully", kWait));
  std::filesystem::create_directories(conf / "..v2");
  dir.write("conf/..v2/cfg.yaml", config(gw.url()) + "metrics_prefix: swapped_\n");
  std::filesystem::create_directory_symlink("..v2", conf / "..data_tmp");
  std::filesystem::rename(conf / "..data_tmp", conf / "..data");
  ASSERT_TRUE(agent->waitForStderr("Configuration hot reload completed successfully", kWait))
      << agent->stderrText();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(kWait), 0);
}

}  // namespace
}  // namespace halvern
