// What the manager tells an operator about its own state: the outcome of the configuration's
// reloads (for the self-metrics), and the series a stop drops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "agent/agent_manager.h"
#include "manager_fixture.h"
#include "support/capturing_sink.h"
#include "support/gateway/envelope_decoder.h"
#include "support/gateway/test_gateway.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::Frame;
using test::waitFor;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The cached retry an hour away, like the interval.
struct OperatorState : test::ManagerFixture {
  std::string yaml(const std::string& extra = "") const {
    return ManagerFixture::yaml("cache:\n  retry_interval_seconds: 3600\n" + extra);
  }
};

TEST_F(OperatorState, ReloadOutcomesAreKeptForTheSelfMetrics) {
  // Only the forced reloads below load the file: the watcher's own reloads of the same writes
  // wait out a pause longer than the test (a stop cuts it short).
  options.hotReload.settleDelay = std::chrono::hours(1);
  dir.write("cfg.yaml", yaml());
  AgentManager m(cfgPath, log.logger, "v1", options);
  const std::int64_t beforeStart = nowMs();
  ASSERT_FALSE(m.start());
  const AgentStats& stats = m.stats();
  // The start's load counts as the first success.
  EXPECT_TRUE(stats.configLastReloadSuccessful.load());
  const std::int64_t started = stats.configLastReloadSuccessMs.load();
  EXPECT_GE(started, beforeStart);
  EXPECT_LE(started, nowMs());

  struct Step {
    const char* name;
    std::string file;
    bool applied;
  };
  const Step steps[] = {
      {"does not validate", yaml("metrics_prefix: x\n"), false},
      {"strict with an unknown key", yaml("strict_config: true\ncolour: red\n"), false},
      {"components cannot be prepared", yaml("labels: {a: b}\n") + "varnholt:\n  user_uuid: /no\n",
       false},
      {"good again", yaml("labels: {a: b}\n"), true},
      {"bad after good", yaml("send:\n  interval: 0s\n"), false},
  };
  std::int64_t lastSuccess = started;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    dir.write("cfg.yaml", step.file);
    const std::int64_t before = nowMs();
    Error err = m.forceReload();
    EXPECT_EQ(static_cast<bool>(err), !step.applied) << err.text();
    EXPECT_EQ(stats.configLastReloadSuccessful.load(), step.applied);
    if (step.applied) {
      EXPECT_GE(stats.configLastReloadSuccessMs.load(), before);
      lastSuccess = stats.configLastReloadSuccessMs.load();
    }
    // A failure keeps the time of the last success.
    EXPECT_EQ(stats.configLastReloadSuccessMs.load(), lastSuccess);
  }
  m.stop();
}

// A gateway that takes nothing (503 to every envelope) leaves the batches in the cache; a stop
// then loses them unless they are mirrored to disk, and says so once. A stop with an empty cache
// says nothing.
TEST_F(OperatorState, AStopWithCachedSeriesAndNoDiskBackupWarnsWithTheCount) {
  std::atomic<bool> refuse{false};
  gw.setResponder([&refuse](const test::ReceivedMessage& m) {
    if (m.payload.find(R"("type":"auth")") != std::string::npos) {
      return std::vector<Frame>{Frame::text(R"({"message":"Authentication successful"})")};
    }
    return std::vector<Frame>{
        Frame::text(refuse ? R"({"status_code":503,"error":"busy"})" : R"({"status_code":200})")};
  });
  // One collection of every present collector at the start, one envelope each (the interval is
  // an hour, the filesystem collector's first collection an hour away); fewer of them make the
  // test quicker.
  const std::string collectors =
      "collector:\n  pressure:\n    enabled: false\n"
      "  vmstat:\n    enabled: false\n";
  struct Case {
    const char* name;
    std::string extra;
    bool refuse;
    bool warns;
  };
  const Case cases[] = {
      {"nothing cached", "", false, false},  // first: it counts the gateway's envelopes
      {"no disk backup", "", true, true},
      {"disk backup", "  disk_backup:\n    enabled: true\n    path: " + dir.str() + "/mirror\n",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.sink.clear();
    refuse.store(c.refuse);
    dir.write("cfg.yaml", yaml(c.extra) + collectors);
    AgentManager m(cfgPath, log.logger, "v1", options);
    ASSERT_FALSE(m.start());
    // Every collector that collected (the status collector, which runs after the host ones,
    // among them) has had its one envelope answered: refused, or delivered in full.
    ASSERT_TRUE(waitFor([&] {
      const AgentStats& s = m.stats();
      const auto collected = s.collectors();
      if (!collected.contains("status")) return false;
      if (c.refuse) return s.failures(SendFailure::Reply5xx) == collected.size();
      std::uint64_t series = 0;
      std::size_t envelopes = 0;
      for (const auto& msg : gw.messages()) {
        auto env = test::decodeEnvelope(msg.payload);
        if (!env.ok()) continue;
        ++envelopes;
        series += env->series.size();
      }
      return envelopes == collected.size() && s.sentSeries.load() == series;
    }));
    m.stop();
    auto warnings =
        log.sink.withMessage("Stopping with cached series and no disk backup, dropping them");
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warnings[0].level, LogLevel::Warn);
      EXPECT_GT(std::stoll(warnings[0].field("count").value_or("0")), 0);
    }
  }
}

}  // namespace
}  // namespace halvern
