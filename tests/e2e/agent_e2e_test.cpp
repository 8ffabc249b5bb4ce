// The whole road on the built binary: collectors -> forwarding with identity labels -> sender ->
// a loopback gateway; cache mode, the disk mirror across a SIGKILL, hot reload and shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include "e2e_support.h"
#include "support/gateway/envelope_decoder.h"
#include "support/gateway/test_gateway.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::countOf;
using test::TempDir;
using test::TestGateway;

using test::kAgent;
constexpr auto kWait = 30s;

// Distinctive identity values: they must reach the gateway and never the log.
const std::string kUser = "user-5f1e2d3c-aaaa-4bbb-8ccc-0123456789ab";
const std::string kToken = "tok-SECRET-9d8c7b6a5f4e3d2c1b0a";
const std::string kMachine = "machine-77aa88bb99cc";

struct AgentDir {
  TempDir dir;
  AgentDir() {
    // Surrounding white space is trimmed away.
    test::writeIdentity(dir, kUser + "\n", "  " + kToken + "\n", kMachine);
  }
  // Writes the configuration through a rename, as editors and deployment tools do.
  void writeConfig(const std::string& yaml) const {
    dir.write("cfg.yaml.tmp", yaml);
    std::filesystem::rename(dir.path() / "cfg.yaml.tmp", dir.path() / "cfg.yaml");
  }
  std::unique_ptr<ChildProcess> start() const {
    return std::make_unique<ChildProcess>(std::vector<std::string>{kAgent, "-config", "cfg.yaml"},
                                          dir.str(), dir.str());
  }
};

std::string config(const std::string& url, const std::string& extra = "",
                   const std::string& interval = "1s", const std::string& prefix = "halvern_") {
  return "log:\n  level: debug\n"
         "varnholt:\n  url: " +
         url +
         "\n  timeout: 5s\n"
         "send:\n  interval: " +
         interval +
         "\n"
         "collector:\n  system:\n    enabled: true\n"
         "cache:\n  retry_interval_seconds: 1\n" +
         extra + "metrics_prefix: " + prefix + "\n";
}

// Envelopes received so far, decoded, in order.
std::vector<test::DecodedEnvelope> envelopes(const TestGateway& gw) {
  std::vector<test::DecodedEnvelope> out;
  for (const auto& m : gw.messages()) {
    auto env = test::decodeEnvelope(m.payload);
    if (env.ok()) out.push_back(std::move(*env));
  }
  return out;
}

std::string nameOf(const TimeSeries& ts) { return ts.labels.empty() ? "" : ts.labels[0].value; }

// Waits until some envelope holds a series named `name`.
bool waitForSeries(const TestGateway& gw, const std::string& name, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& env : envelopes(gw)) {
      for (const auto& ts : env.series) {
        if (nameOf(ts) == name) return true;
      }
    }
    gw.waitForMessages(gw.messages().size() + 1, 200ms);
  }
  return false;
}

TEST(AgentEndToEndTest, AuthFirstThenLabelledEnvelopes) {
  TestGateway gw;
  AgentDir a;
  a.writeConfig(config(gw.url("http")));
  auto agent = a.start();
  // Each collector sends on its own, so wait for one series of every one of them.
  for (const char* want :
       {"halvern_system_info", "halvern_cpu_seconds_total", "halvern_memory_total_kilobytes",
        "halvern_agent_status", "halvern_network_receive_bytes_total",
        "halvern_system_uptime_seconds"}) {
    ASSERT_TRUE(waitForSeries(gw, want, kWait)) << want << "\n" << agent->stderrText();
  }

  auto first = gw.messagesOf(0);
  ASSERT_FALSE(first.empty());
  auto auth = test::decodeAuthMessage(first[0].payload);
  ASSERT_TRUE(auth.ok()) << first[0].payload;
  EXPECT_EQ(auth->userUUID, kUser);
  EXPECT_EQ(auth->agentToken, kToken);

  for (const auto& env : envelopes(gw)) {
    EXPECT_EQ(env.method, "POST");
    EXPECT_EQ(env.path, "api/v1/write");
    for (const auto& ts : env.series) {
      SCOPED_TRACE(nameOf(ts));
      ASSERT_GE(ts.labels.size(), 5u);
      EXPECT_EQ(ts.labels[0].name, "__name__");
      const auto n = ts.labels.size();
      EXPECT_EQ(ts.labels[n - 4].name, "instance");
      EXPECT_EQ(ts.labels[n - 3], (Label{"job", "halvern-metric-agent"}));
      EXPECT_EQ(ts.labels[n - 2], (Label{"user_uuid", kUser}));
      EXPECT_EQ(ts.labels[n - 1], (Label{"machine_id", kMachine}));
      ASSERT_EQ(ts.samples.size(), 1u);
    }
  }

  // Until the start has finished, SIGTERM keeps its default action.
  ASSERT_TRUE(agent->waitForStderr("Agent manager started successfully", kWait));
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait(kWait), 0);
  const std::string log = agent->stderrText();
  // Debug level logs every forwarded batch; the identity must never be in it.
  for (const auto& secret : {kUser, kToken, kMachine}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log.find("msg=\"Received shutdown signal\" signal=terminated"), std::string::npos);
  for (const char* line : {"Stopping agent manager...", "Stopping agent manager\"",
                           "Agent manager stopped", "Halvern Metric Agent stopped"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST(AgentEndToEndTest, CacheModeThenCachedSeriesArriveInOneEnvelope) {
  TestGateway gw;
  gw.refuseConnections();
  AgentDir a;
  a.writeConfig(config(gw.url()));
  auto agent = a.start();
  ASSERT_TRUE(agent->waitForStderr("WebSocket connection failed, starting in cache mode", kWait))
      << agent->stderrText();
  ASSERT_TRUE(agent->waitForStderr("Added metrics to cache", kWait, 6)) << agent->stderrText();
  EXPECT_FALSE(agent->wait(0ms).has_value()) << "the agent runs on in cache mode";

  gw.acceptConnections();
  ASSERT_TRUE(agent->waitForStderr("Successfully sent cached metrics via WebSocket", kWait))
      << agent->stderrText();
  ASSERT_TRUE(gw.waitForMessages(4, kWait));
  // Every connection opens with the authentication message, whichever task opened it.
  for (std::size_t c = 0; c < gw.connections(); ++c) {
    auto msgs = gw.messagesOf(c);
    if (msgs.empty()) continue;
    EXPECT_TRUE(test::decodeAuthMessage(msgs[0].payload).ok()) << "connection " << c;
  }
  // The cached batches travel together: one envelope mixes the series of several collectors,
  // which a single collection never does.
  bool combined = false;
  for (const auto& env : envelopes(gw)) {
    std::set<std::string> families;
    for (const auto& ts : env.series) families.insert(nameOf(ts).substr(0, 12));
    combined = combined || families.size() > 2;
  }
  EXPECT_TRUE(combined);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(kWait), 0);
}

// The earliest sample time stamp in the mirror file; the largest value when there is no file.
std::int64_t oldestSampleIn(const std::string& file) {
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
  static const std::regex kSampleTime(R"re("timestamp":(-?\d+))re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kSampleTime);
       it != std::sregex_iterator(); ++it) {
    oldest = std::min<std::int64_t>(oldest, std::stoll((*it)[1].str()));
  }
  return oldest;
}

TEST(AgentEndToEndTest, DiskMirrorSurvivesSigkill) {
  TestGateway gw;
  gw.refuseConnections();
  AgentDir a;
  const std::string cacheDir = a.dir.str() + "/state/cache";
  a.writeConfig(
      config(gw.url(), "  disk_backup:\n    enabled: true\n    path: " + cacheDir + "\n"));
  auto agent = a.start();
  ASSERT_TRUE(agent->waitForStderr("Added metrics to cache", kWait, 4)) << agent->stderrText();
  // The mirror follows the cache within a second.
  const std::string file = cacheDir + "/metrics_cache.json";
  for (auto end = std::chrono::steady_clock::now() + kWait;
       !std::filesystem::exists(file) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  agent->signal(SIGKILL);
  agent->wait(kWait);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto killedAt = std::chrono::system_clock::now();

  gw.acceptConnections();
  auto restarted = a.start();
  ASSERT_TRUE(restarted->waitForStderr("Loaded metrics from disk cache", kWait))
      << restarted->stderrText();
  ASSERT_TRUE(restarted->waitForStderr("Successfully sent cached metrics via WebSocket", kWait))
      << restarted->stderrText();
  // Series collected by the killed process reach the gateway.
  const auto killedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(killedAt.time_since_epoch()).count();
  bool old = false;
  for (const auto& env : envelopes(gw)) {
    for (const auto& ts : env.series) old = old || ts.samples.at(0).timestamp < killedMs;
  }
  EXPECT_TRUE(old);
  // Delivered batches leave the mirror within a second; what it holds then (if anything) are
  // the new process's batches that are not confirmed yet.
  EXPECT_TRUE(test::waitUntil([&] { return oldestSampleIn(file) >= killedMs; }, kWait))
      << "a delivered cache leaves the mirror";
  restarted->signal(SIGTERM);
  EXPECT_EQ(restarted->wait(kWait), 0);
}

// The sample times of one CPU series (cpu 0, user) in the envelopes of the given connections:
// one per CPU collection.
std::set<std::int64_t> cpuTimesIn(const TestGateway& gw, std::size_t fromConnection) {
  std::set<std::int64_t> times;
  for (const auto& m : gw.messages()) {
    if (m.connection < fromConnection) continue;
    auto env = test::decodeEnvelope(m.payload);
    if (!env.ok()) continue;
    for (const auto& ts : env->series) {
      if (nameOf(ts) != "halvern_cpu_seconds_total") continue;
      const bool cpu0 =
          std::find(ts.labels.begin(), ts.labels.end(), Label{"cpu", "0"}) != ts.labels.end();
      const bool user =
          std::find(ts.labels.begin(), ts.labels.end(), Label{"mode", "user"}) != ts.labels.end();
      if (cpu0 && user) times.insert(ts.samples.at(0).timestamp);
    }
  }
  return times;
}

TEST(AgentEndToEndTest, DiskMirrorKeepsWhatTheGatewayHasNotConfirmedAcrossSigkill) {
  // A slow gateway: it takes the login at once, but answers no batch until told to.
  TestGateway gw;
  auto answering = std::make_shared<std::atomic<bool>>(false);
  gw.setResponder([answering](const test::ReceivedMessage& m) {
    if (test::decodeAuthMessage(m.payload).ok() || answering->load()) {
      return std::vector<test::Frame>{test::Frame::text(R"({"status_code":200})")};
    }
    return std::vector<test::Frame>{};
  });
  AgentDir a;
  const std::string cacheDir = a.dir.str() + "/state/cache";
  // Long enough that no batch is given up on as unanswered before the kill.
  std::string yaml =
      config(gw.url(), "  disk_backup:\n    enabled: true\n    path: " + cacheDir + "\n");
  yaml.replace(yaml.find("timeout: 5s"), 11, "timeout: 60s");
  a.writeConfig(yaml);
  auto agent = a.start();
  // Several CPU collections written and left unanswered: in memory, and in the mirror.
  for (auto end = std::chrono::steady_clock::now() + kWait;
       cpuTimesIn(gw, 0).size() < 5 && std::chrono::steady_clock::now() < end;) {
    gw.waitForMessages(gw.messages().size() + 1, 1s);
  }
  const std::set<std::int64_t> written = cpuTimesIn(gw, 0);
  ASSERT_GE(written.size(), 5u) << agent->stderrText();
  agent->signal(SIGKILL);
  agent->wait(kWait);
  const auto killedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();

  answering->store(true);
  const std::size_t firstRun = gw.connections();
  auto restarted = a.start();
  ASSERT_TRUE(restarted->waitForStderr("Loaded metrics from disk cache", kWait))
      << restarted->stderrText();
  ASSERT_TRUE(restarted->waitForStderr("Successfully sent cached metrics via WebSocket", kWait))
      << restarted->stderrText();
  // Every collection written before the kill reaches the gateway again, but those of the last
  // moments: the mirror is rewritten at most once a second, and a write takes its time (more on
  // a sanitized build).
  constexpr std::int64_t kSlackMs = 2500;
  ASSERT_LT(*written.begin(), killedMs - kSlackMs) << "no collection old enough to check";
  std::vector<std::int64_t> lost;
  for (auto end = std::chrono::steady_clock::now() + kWait;;) {
    const std::set<std::int64_t> again = cpuTimesIn(gw, firstRun);
    lost.clear();
    for (std::int64_t t : written) {
      if (!again.contains(t)) lost.push_back(t);
    }
    if ((lost.empty() || lost.front() > killedMs - kSlackMs) ||
        std::chrono::steady_clock::now() > end)
      break;
    gw.waitForMessages(gw.messages().size() + 1, 1s);
  }
  EXPECT_TRUE(lost.empty() || lost.front() > killedMs - kSlackMs)
      << lost.size() << " of " << written.size() << " collections lost, the oldest "
      << killedMs - lost.front() << " ms before the kill\n"
      << restarted->stderrText();
  std::cerr << "collections written and unanswered before the kill: " << written.size()
            << ", lost: " << lost.size();
  for (std::int64_t t : lost) std::cerr << " (" << killedMs - t << " ms before the kill)";
  std::cerr << "\n";
  restarted->signal(SIGTERM);
  EXPECT_EQ(restarted->wait(kWait), 0);
}

TEST(AgentEndToEndTest, HotReloadAppliesValidFilesOnly) {
  TestGateway gw;
  AgentDir a;
  // One collection an hour: only the first batches arrive until the reload.
  a.writeConfig(config(gw.url(), "", "1h"));
  auto agent = a.start();
  ASSERT_TRUE(waitForSeries(gw, "halvern_cpu_seconds_total", kWait)) << agent->stderrText();

  a.writeConfig("send:\n  interval: 0s\n");
  ASSERT_TRUE(agent->waitForStderr("Failed to load new configuration during hot reload", kWait));
  EXPECT_EQ(countOf(agent->stderrText(), "Applying new configuration"), 0);

  a.writeConfig(config(gw.url(), "", "1s", "reloaded_"));
  ASSERT_TRUE(agent->waitForStderr("Configuration reload completed successfully", kWait))
      << agent->stderrText();
  ASSERT_TRUE(waitForSeries(gw, "reloaded_cpu_seconds_total", kWait));
  // The new one-second interval: several further CPU batches within a few seconds.
  auto countReloaded = [&] {
    int n = 0;
    for (const auto& env : envelopes(gw)) {
      for (const auto& ts : env.series) n += nameOf(ts) == "reloaded_cpu_seconds_total";
    }
    return n;
  };
  const int perBatch = countReloaded();
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (countReloaded() < 3 * perBatch && std::chrono::steady_clock::now() < deadline) {
    gw.waitForMessages(gw.messages().size() + 1, 500ms);
  }
  EXPECT_GE(countReloaded(), 3 * perBatch);

  // SIGHUP reloads the file now, with the same entries as a file change.
  const int before =
      countOf(agent->stderrText(), "Configuration hot reload completed successfully");
  agent->signal(SIGHUP);
  ASSERT_TRUE(
      agent->waitForStderr("Configuration hot reload completed successfully", kWait, before + 1));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(kWait), 0);
}

}  // namespace
}  // namespace halvern
