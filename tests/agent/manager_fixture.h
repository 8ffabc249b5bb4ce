// What the manager's in-process tests share: a wait for another thread's progress, and a
// fixture with an identity, the fixture /proc, a loopback gateway and a captured log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "agent/agent_manager.h"
#include "support/capturing_sink.h"
#include "support/gateway/test_gateway.h"
#include "support/temp_dir.h"

namespace halvern::test {

// Polls `done` (state another thread changes) until it holds or `timeout` passes.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A manager's surroundings: identity files in `dir`, the fixture /proc, an empty /sys, a loopback
// gateway; yaml() is a configuration that reaches that gateway with that identity.
struct ManagerFixture : testing::Test {
  TempDir dir;
  TestGateway gw;
  test::TestLog log;
  AgentOptions options;
  std::string cfgPath;
  std::string interval = "1h";

  ManagerFixture() {
    dir.write(".uuid", "u-1");
    dir.write(".token", "t-1");
    dir.write(".machine_id", "m-1");
    std::filesystem::create_directories(dir.path() / "sys");
    options.procRoot = std::string(HALVERN_FIXTURES) + "/proc";
    options.sysRoot = dir.str() + "/sys";
    options.hostname = "host-a";
    options.sender.authRetryWait = std::chrono::milliseconds(1);
    options.hotReload.settleDelay = std::chrono::milliseconds(1);
    cfgPath = dir.str() + "/cfg.yaml";
  }

  std::string yaml(const std::string& extra = "", const std::string& dirOverride = "") const {
    const std::string d = dirOverride.empty() ? dir.str() : dirOverride;
    return "varnholt:\n  url: " + gw.url() + "\n  timeout: 5s\n  user_uuid: " + d +
           "/.uuid\n  agent_token: " + d + "/.token\n  machine_id: " + d + "/.machine_id\n" +
           "send:\n  interval: " + interval + "\n" + extra;
  }

  Config load(const std::string& text) {
    auto cfg = Config();
    EXPECT_FALSE(loadFromYaml(text, cfg)) << text;
    return cfg;
  }

  static int threadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      ++n;
    return n;
  }
};

}  // namespace halvern::test
