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

// What the agent's log says it forwarded and dropped, in batches.
struct LogAccount {
  int forwarded = 0;
  int dropped = 0;
};

LogAccount accountFromLog(const std::string& log) {
  LogAccount a;
  a.forwarded = countOf(log, "Added user_uuid and machine_id labels to metrics");
  for (const char* drop : {"channel full, dropping", "WebSocket metrics channel full",
                           "Evicted oldest metric batch"}) {
    a.dropped += countOf(log, drop);
  }
  return a;
}

// Batches that reached the gateway, told apart by collector (the first word of the metric name)
// and collection time: one collection stamps its series within milliseconds, and the next one
// comes an interval later.
struct GatewayAccount {
  int batches = 0;
  int missingBetween = 0;  // ticks with no batch between a collector's first and last batch
};

GatewayAccount accountFromGateway(const std::vector<std::string>& stored,
                                  std::chrono::milliseconds interval) {
  std::map<std::string, std::set<std::int64_t>> stamps;  // collector -> sample timestamps
  for (const auto& payload : stored) {
    auto env = test::decodeEnvelope(payload);
    if (!env.ok()) continue;  // the authentication messages
    for (const auto& ts : env->series) {
      if (ts.labels.empty() || ts.samples.empty()) continue;
      std::string name = ts.labels[0].value.substr(std::string("halvern_").size());
      stamps[name.substr(0, name.find('_'))].insert(ts.samples[0].timestamp);
    }
  }
  GatewayAccount a;
  const std::int64_t ms = interval.count();
  for (const auto& [collector, times] : stamps) {
    std::int64_t previous = -1;
    for (std::int64_t t : times) {
      if (previous >= 0 && t - previous < ms * 2 / 5) {
        previous = t;
        continue;  // same collection
      }
      if (previous >= 0 && t - previous > ms * 3 / 2) {
        a.missingBetween += static_cast<int>(std::lround(double(t - previous) / double(ms))) - 1;
      }
      ++a.batches;
      previous = t;
    }
  }
  return a;
}

// The envelopes the gateway answered with success; it refuses some with each kind of failure
// reply the agent must retry.
class StoringResponder {
 public:
  std::vector<test::Frame> operator()(const test::ReceivedMessage& m) {
    if (m.payload.find(R"("type":"auth")") != std::string::npos) {
      return {test::Frame::text(R"({"message":"Authentication successful"})")};
    }
    std::lock_guard lock(mu_);
    if (healthy_) {
      stored_.push_back(m.payload);
      return {test::Frame::text(kStored)};
    }
    switch (++count_ % 9) {
      case 2: return {test::Frame::text(R"({"status_code":502,"error":"back end down"})")};
      case 5: return {test::Frame::text(R"({"status_code":429})")};
      case 7: return {test::Frame::text(R"({"message":"Metrics were not successfully stored"})")};
      default:
        stored_.push_back(m.payload);
        return {test::Frame::text(kStored)};
    }
  }
  // From now on every envelope is stored.
  void recover() {
    std::lock_guard lock(mu_);
    healthy_ = true;
  }
  std::vector<std::string> stored() const {
    std::lock_guard lock(mu_);
    return stored_;
  }

 private:
  static constexpr const char* kStored = R"({"status_code":200,"message":"ok"})";
  mutable std::mutex mu_;
  bool healthy_ = false;
  std::size_t count_ = 0;
  std::vector<std::string> stored_;
};

TEST(SoakTest, FlappingGatewayWithFailureRepliesLosesNoBatch) {
  constexpr auto kInterval = 1000ms;
  TestGateway gw;
  auto responder = std::make_shared<StoringResponder>();
  gw.setResponder([responder](const test::ReceivedMessage& m) { return (*responder)(m); });
  gw.closeAfter(5);  // the authentication and four envelopes per connection
  TempDir dir;
  test::writeIdentity(dir, "soak-user", "soak-token", "soak-machine");
  dir.write("cfg.yaml", "log:\n  level: debug\n"
                        "varnholt:\n  url: " + gw.url() + "\n  timeout: 2s\n"
                        "send:\n  interval: 1s\n"
                        "collector:\n  system:\n    enabled: true\n"
                        "cache:\n  retry_interval_seconds: 1\n  max_retry_attempts: 1000\n");
  ChildProcess agent({kAgent, "-config", "cfg.yaml"}, dir.str(), dir.str());
  ASSERT_TRUE(agent.waitForStderr("Agent manager started successfully", 30s))
      << agent.stderrText();

  std::this_thread::sleep_for(soakDuration());
  ASSERT_FALSE(agent.wait(0ms).has_value()) << agent.stderrText();
  gw.closeAfter(0);
  responder->recover();

  // Once the gateway stays up and stores everything, everything forwarded so far is stored (or
  // was dropped) shortly, and the batches the cache still held fill every gap.
  const LogAccount before = accountFromLog(agent.stderrText());
  auto settled = [&] {
    const GatewayAccount a = accountFromGateway(responder->stored(), kInterval);
    return a.batches + before.dropped >= before.forwarded && a.missingBetween <= before.dropped;
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait(30s), 0) << agent.stderrText();

  const LogAccount log = accountFromLog(agent.stderrText());
  const GatewayAccount got = accountFromGateway(responder->stored(), kInterval);
  std::cout << "connections " << gw.connections() << ", batches forwarded " << log.forwarded
            << ", received " << got.batches << ", logged drops " << log.dropped
            << ", missing between received " << got.missingBetween << "\n";
  EXPECT_GT(gw.connections(), soakDuration().count() / 3) << "the gateway should close often";
  EXPECT_GE(got.batches + before.dropped, before.forwarded)
      << "batches forwarded before the gateway settled were never stored";
  EXPECT_LE(got.batches, log.forwarded) << "the gateway holds batches the agent never forwarded";
  EXPECT_LE(got.missingBetween, log.dropped) << "a collection is missing without a logged drop";
}

}  // namespace
}  // namespace halvern
