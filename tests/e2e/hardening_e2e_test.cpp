// The built agent with input it does not control: textfile samples that are NaN or infinite must
// reach storage through an outage and a restart (they live in the cache's mirror meanwhile).
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "ledger.h"
#include "support/gateway/envelope_decoder.h"
#include "support/gateway/test_gateway.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::StoringResponder;
using test::TempDir;
using test::TestGateway;

constexpr auto kWait = 30s;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HardeningE2E, NonFiniteTextfileSamplesSurviveAnOutageAndARestart) {
  StoringResponder responder;
  TestGateway gw;
  responder.attach(gw);
  TempDir dir;
  test::writeIdentity(dir, "nan-user", "nan-token", "nan-machine");
  dir.write("textfiles/special.prom", "special_nan NaN\nspecial_pinf +Inf\nspecial_ninf -Inf\n");
  const std::string state = dir.str() + "/state";
  dir.write("cfg.yaml",
            "log:\n  level: debug\n"
            "varnholt:\n  url: " +
                gw.url() +
                "\n  timeout: 1s\n"
                "send:\n  interval: 1s\n"
                "collector:\n  textfile:\n    directory: " +
                dir.str() +
                "/textfiles\n"
                "cache:\n  retry_interval_seconds: 1\n"
                "  disk_backup:\n    enabled: true\n    path: " +
                state + "\n");
  const std::vector<std::string> args{test::kAgent, "-config", "cfg.yaml"};

  // An outage: the textfile batches go to the cache and its mirror.
  gw.refuseConnections();
  const auto cachedSince = std::chrono::system_clock::now();
  {
    ChildProcess agent(args, dir.str(), dir.str());
    ASSERT_TRUE(agent.waitForStderr("Agent manager started successfully", kWait))
        << agent.stderrText();
    const auto file = std::filesystem::path(state) / "metrics_cache.json";
    ASSERT_TRUE(test::waitUntil(
        [&] {
          const std::string text = readFile(file);
          return text.find(R"("value":"NaN")") != std::string::npos &&
                 text.find(R"("value":"+Inf")") != std::string::npos &&
                 text.find(R"("value":"-Inf")") != std::string::npos;
        },
        kWait, 100ms))
        << readFile(file).substr(0, 4000);
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait(kWait), 0) << agent.stderrText();
    EXPECT_EQ(test::countOf(agent.stderrText(), "Failed to save cache to disk"), 0)
        << agent.stderrText();
  }
  const auto stoppedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const auto sinceMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(cachedSince.time_since_epoch()).count();

  // The gateway is back and the agent starts again: the samples collected before the restart
  // arrive with their values.
  dir.write("textfiles/special.prom", "");
  gw.acceptConnections();
  ChildProcess agent(args, dir.str(), dir.str());
  ASSERT_TRUE(agent.waitForStderr("Loaded metrics from disk cache", kWait)) << agent.stderrText();
  bool nan = false;
  bool pinf = false;
  bool ninf = false;
  auto check = [&] {
    for (const std::string& payload : responder.stored()) {
      auto env = test::decodeEnvelope(payload);
      if (!env.ok()) continue;
      for (const auto& ts : env->series) {
        if (ts.labels.empty() || ts.samples.empty()) continue;
        const auto& s = ts.samples[0];
        if (s.timestamp < sinceMs || s.timestamp > stoppedMs) continue;
        const std::string& name = ts.labels[0].value;
        if (name == "special_nan") nan = nan || std::isnan(s.value);
        if (name == "special_pinf") pinf = pinf || (std::isinf(s.value) && s.value > 0);
        if (name == "special_ninf") ninf = ninf || (std::isinf(s.value) && s.value < 0);
      }
    }
    return nan && pinf && ninf;
  };
  EXPECT_TRUE(test::waitUntil(check, kWait, 100ms))
      << "NaN " << nan << ", +Inf " << pinf << ", -Inf " << ninf;
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(kWait), 0) << agent.stderrText();
}

// The sample timestamps (ms) of every stored series named `name`.
std::set<std::int64_t> stampsOf(const StoringResponder& responder, const std::string& name) {
  std::set<std::int64_t> out;
  for (const std::string& payload : responder.stored()) {
    auto env = test::decodeEnvelope(payload);
    if (!env.ok()) continue;
    for (const auto& ts : env->series) {
      if (!ts.labels.empty() && !ts.samples.empty() && ts.labels[0].value == name) {
        out.insert(ts.samples[0].timestamp);
      }
    }
  }
  return out;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(HardeningE2E, ReloadsInQuickSuccessionDoNotPutTheFilesystemCollectionsOff) {
  StoringResponder responder;
  TestGateway gw;
  responder.attach(gw);
  TempDir dir;
  test::writeIdentity(dir, "hup-user", "hup-token", "hup-machine");
  dir.write("cfg.yaml",
            "log:\n  level: info\n"
            "varnholt:\n  url: " +
                gw.url() +
                "\n  timeout: 5s\n"
                "send:\n  interval: 1s\n");
  ChildProcess agent({test::kAgent, "-config", "cfg.yaml"}, dir.str(), dir.str());
  ASSERT_TRUE(agent.waitForStderr("Agent manager started successfully", kWait))
      << agent.stderrText();
  // Twenty reloads in ten seconds, the scenario itself (the reloads are the stimulus; nothing
  // waits for the agent by time): each one put the filesystem collector's first collection,
  // one interval after its start, off again.
  const std::int64_t from = nowMs();
  for (int i = 1; i <= 20; ++i) {
    agent.signal(SIGHUP);
    ASSERT_TRUE(agent.waitForStderr("Configuration reload completed successfully", kWait, i))
        << agent.stderrText();
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + 500ms);
  }
  const std::int64_t to = nowMs();
  const auto fs = stampsOf(responder, "halvern_filesystem_size_bytes");
  // Collections, told apart by time: the series of one collection are stamped within moments.
  std::int64_t during = 0;
  std::int64_t last = -1000000;
  for (auto it = fs.lower_bound(from); it != fs.end() && *it <= to; ++it) {
    if (*it - last > 300) ++during;
    last = *it;
  }
  // One per interval; a collection or two may be under way at either end.
  EXPECT_GE(during, (to - from) / 1000 - 2) << "over " << (to - from) << " ms";
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(kWait), 0) << agent.stderrText();
}

}  // namespace
}  // namespace halvern
