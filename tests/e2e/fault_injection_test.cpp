// Faults injected into the running binary: SIGKILL while the disk mirror is being written, and a
// mirror directory that cannot be created.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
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

using test::kAgent;

void writeIdentity(const TempDir& dir) { test::writeIdentity(dir, "u", "t", "m"); }

std::string mirrorConfig(const std::string& url, const std::string& path) {
  return "varnholt:\n  url: " + url +
         "\n  timeout: 2s\nsend:\n  interval: 1s\n"
         "collector:\n  system:\n    enabled: true\n"
         "cache:\n  retry_interval_seconds: 3600\n  disk_backup:\n    enabled: true\n    path: " +
         path + "\n";
}

TEST(FaultInjectionTest, MirrorFileIsAlwaysWholeAcrossRandomKills) {
  TestGateway gw;
  gw.refuseConnections();  // everything goes to the cache, so the mirror is rewritten per batch
  TempDir dir;
  writeIdentity(dir);
  const std::string cacheDir = dir.str() + "/cache";
  const std::string file = cacheDir + "/metrics_cache.json";
  dir.write("cfg.yaml", mirrorConfig(gw.url(), cacheDir));
  std::mt19937 rng(12345);
  // The mirror is written at most once a second, a second after the first batch is cached: kills
  // fall before, during and after such writes. Every other kill is timed from the end of the
  // start rather than from the spawn, so that a slow machine (or a sanitizer build) still sees
  // kills after a mirror write.
  std::uniform_int_distribution<int> delayMs(0, 1600);
  std::uniform_int_distribution<int> afterStartMs(0, 2500);
  constexpr int kKills = 40;
  int kills = 0, loaded = 0;
  for (int i = 0; i < kKills; ++i) {
    ChildProcess agent({kAgent, "-config", "cfg.yaml"}, dir.str(), dir.str());
    if (i % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));  // a random moment
    } else {
      ASSERT_TRUE(agent.waitForStderr("Agent manager started successfully", 30s))
          << agent.stderrText();
      std::this_thread::sleep_for(std::chrono::milliseconds(afterStartMs(rng)));
    }
    agent.signal(SIGKILL);
    ASSERT_TRUE(agent.wait(30s).has_value());
    ++kills;
    loaded += test::countOf(agent.stderrText(), "Loaded metrics from disk cache");
    ASSERT_EQ(test::countOf(agent.stderrText(), "Failed to unmarshal cache data"), 0)
        << agent.stderrText();
    if (!std::filesystem::exists(file)) continue;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    auto json = nlohmann::json::parse(text.str(), nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << "kill " << i << " left a torn file";
    ASSERT_TRUE(json.is_array());
  }
  EXPECT_EQ(kills, kKills);
  // The next start loads what the last killed process left behind.
  ChildProcess last({kAgent, "-config", "cfg.yaml"}, dir.str(), dir.str());
  if (std::filesystem::exists(file)) {
    EXPECT_TRUE(last.waitForStderr("Loaded metrics from disk cache", 30s)) << last.stderrText();
  }
  EXPECT_GT(loaded, 0) << "some kill should have come after a mirror write";
  // Until the start has finished, SIGTERM keeps its default action.
  ASSERT_TRUE(last.waitForStderr("Agent manager started successfully", 30s));
  last.signal(SIGTERM);
  EXPECT_EQ(last.wait(30s), 0);
}

TEST(FaultInjectionTest, UnusableMirrorDirectoryIsLoggedAndSendingGoesOn) {
  TestGateway gw;
  TempDir dir;
  writeIdentity(dir);
  dir.write("not-a-dir", "a file where the cache directory's parent should be");
  gw.refuseConnections();  // failed batches go to the cache, whose mirror cannot be written
  dir.write("cfg.yaml", mirrorConfig(gw.url(), dir.str() + "/not-a-dir/cache"));
  ChildProcess agent({kAgent, "-config", "cfg.yaml"}, dir.str(), dir.str());
  ASSERT_TRUE(agent.waitForStderr("Failed to create cache directory", 30s)) << agent.stderrText();
  // Collection and sending go on once the gateway is back.
  gw.acceptConnections();
  EXPECT_TRUE(gw.waitForMessages(3, 30s)) << agent.stderrText();
  EXPECT_FALSE(agent.wait(0ms).has_value());
  ASSERT_TRUE(agent.waitForStderr("Agent manager started successfully", 30s));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0);
}

}  // namespace
}  // namespace halvern
