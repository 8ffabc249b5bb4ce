// The built agent against gateways that fail in the ways a real one does: a back end that answers
// with failures, a gateway that stops reading and then dies, retries that run out, a reload in
// the middle of an outage, and a gateway with a message size limit facing a large backlog. In
// each, every collection the agent made ends up stored.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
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
constexpr auto kInterval = 1000ms;

struct DeliveryTest : ::testing::Test {
  // Declared before the gateway, which calls it until it is gone.
  StoringResponder responder;
  TestGateway gw;
  TempDir dir;

  DeliveryTest() {
    responder.attach(gw);
    test::writeIdentity(dir, "delivery-user", "delivery-token", "delivery-machine");
  }

  void writeConfig(const std::string& extra = "", const std::string& cache = "") {
    dir.write("cfg.yaml.tmp",
              "log:\n  level: debug\n"
              "varnholt:\n  url: " +
                  gw.url() +
                  "\n  timeout: 1s\n"
                  "send:\n  interval: 1s\n" +
                  extra + "cache:\n  retry_interval_seconds: 1\n" + cache);
    std::filesystem::rename(dir.path() / "cfg.yaml.tmp", dir.path() / "cfg.yaml");
  }
  std::unique_ptr<ChildProcess> start() {
    auto agent = std::make_unique<ChildProcess>(
        std::vector<std::string>{test::kAgent, "-config", "cfg.yaml"}, dir.str(), dir.str());
    EXPECT_TRUE(agent->waitForStderr("Agent manager started successfully", kWait))
        << agent->stderrText();
    return agent;
  }
  // How many series named `name` were stored, told apart by their second label's value.
  std::size_t storedSeriesOf(const std::string& name) const {
    std::set<std::string> seen;
    for (const auto& payload : responder.stored()) {
      auto env = test::decodeEnvelope(payload);
      if (!env.ok()) continue;
      for (const auto& ts : env->series) {
        if (ts.labels.size() > 1 && ts.labels[0].value == name) seen.insert(ts.labels[1].value);
      }
    }
    return seen.size();
  }
  // Everything collected so far is stored (or its drop logged), with no collection missing.
  void expectEverythingStored(ChildProcess& agent) {
    EXPECT_TRUE(test::waitUntilEverythingStored(agent, responder, kInterval, kWait))
        << agent.stderrText();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(kWait), 0) << agent.stderrText();
    const test::GatewayAccount got = test::accountFromGateway(responder.stored(), kInterval);
    EXPECT_EQ(got.missingBetween, 0);
    EXPECT_GT(got.batches, 0);
  }
};

TEST_F(DeliveryTest, FailureRepliesFromTheBackEndLoseNothing) {
  writeConfig();
  auto agent = start();
  ASSERT_TRUE(gw.waitForMessages(3, kWait));
  // A back end that is down: 502, then 429, then "not stored", for several collections each.
  const std::string failures[] = {R"({"status_code":502,"error":"bad gateway"})",
                                  R"({"status_code":429,"error":"slow down"})",
                                  R"({"message":"Metrics were not successfully stored"})"};
  for (const std::string& failure : failures) {
    auto answered = std::make_shared<std::atomic<int>>(0);
    responder.setPolicy([failure, answered](std::size_t) {
      answered->fetch_add(1);
      return failure;
    });
    ASSERT_TRUE(test::waitUntil([&] { return answered->load() >= 2; }, kWait))
        << agent->stderrText();
  }
  responder.setPolicy(nullptr);
  expectEverythingStored(*agent);
  const std::string log = agent->stderrText();
  EXPECT_NE(log.find("status_code=502"), std::string::npos);
  EXPECT_NE(log.find("Successfully sent cached metrics via WebSocket"), std::string::npos);
}

TEST_F(DeliveryTest, AGatewayThatStopsReadingAndDiesHandsOverToAHealthyOne) {
  writeConfig();
  auto agent = start();
  ASSERT_TRUE(gw.waitForMessages(3, kWait));
  // It stops reading (what the agent writes piles up unread), then goes away altogether.
  gw.stopReading(true);
  gw.dropConnections();
  const std::size_t before = gw.connections();
  ASSERT_TRUE(agent->waitForStderr("Gateway left a message unanswered, reconnecting", kWait))
      << agent->stderrText();
  // It dials the stuck gateway again and writes into it.
  ASSERT_TRUE(gw.waitForConnections(before + 1, kWait)) << agent->stderrText();
  gw.refuseConnections();
  gw.dropConnections();
  // Meanwhile its dials fail and what it collects waits in the cache.
  const int cached = test::countOf(agent->stderrText(), "Added metrics to cache");
  ASSERT_TRUE(agent->waitForStderr("Added metrics to cache", kWait, cached + 2))
      << agent->stderrText();
  // A healthy gateway takes its place.
  gw.stopReading(false);
  gw.acceptConnections();
  expectEverythingStored(*agent);
}

TEST_F(DeliveryTest, RetriesThatRunOutKeepTheAgentAndItsBacklog) {
  writeConfig("", "  max_retry_attempts: 1\n");
  gw.refuseConnections();
  auto agent = start();
  ASSERT_TRUE(agent->waitForStderr("Added metrics to cache", kWait, 7)) << agent->stderrText();
  // The gateway accepts the connection and then aborts it before any envelope is answered.
  gw.closeAfter(2);
  gw.acceptConnections();
  ASSERT_TRUE(agent->waitForStderr(
      "Failed to send cached metrics after max retry attempts - agent will stop", kWait))
      << agent->stderrText();
  EXPECT_FALSE(agent->wait(2s).has_value()) << "the agent must not end";
  EXPECT_EQ(test::countOf(agent->stderrText(), "level=fatal"), 0);
  gw.closeAfter(0);
  expectEverythingStored(*agent);
}

TEST_F(DeliveryTest, AnOutageLogsOneWarningPerRetryIntervalItsStartAndItsEnd) {
  // Info level: what an operator's journal holds. Collections every second, retries every 3 s.
  dir.write("cfg.yaml", "varnholt:\n  url: " + gw.url() +
                            "\n  timeout: 1s\n"
                            "send:\n  interval: 1s\n"
                            "cache:\n  retry_interval_seconds: 3\n");
  auto agent = start();
  ASSERT_TRUE(test::waitUntil([&] { return !responder.stored().empty(); }, kWait));
  const std::size_t before = agent->stderrText().size();
  gw.refuseConnections();
  gw.dropConnections();
  // Four retry ticks fail: some 12 s of outage, a dozen collections of each collector.
  ASSERT_TRUE(agent->waitForStderr("Retrying to send cached metrics via WebSocket", kWait, 4))
      << agent->stderrText();
  gw.acceptConnections();
  ASSERT_TRUE(agent->waitForStderr("Successfully sent cached metrics via WebSocket", kWait))
      << agent->stderrText();
  const std::string outage = agent->stderrText().substr(before);
  std::size_t loud = 0;
  std::istringstream lines(outage);
  for (std::string line; std::getline(lines, line);) {
    loud += line.find(" level=warning ") != std::string::npos ||
            line.find(" level=error ") != std::string::npos;
  }
  // The first failure, then one entry per retry interval at most (the 12 s and a tick of
  // slack), each counting in "repeated" what it stands for.
  EXPECT_GE(loud, 1u) << outage;
  EXPECT_LE(loud, 6u) << outage;
  std::cerr << "warning and error entries during the outage: " << loud << "\n";
  expectEverythingStored(*agent);
}

TEST_F(DeliveryTest, AReloadDuringAnOutageKeepsTheBatchesCachedBeforeIt) {
  writeConfig();
  gw.refuseConnections();
  auto agent = start();
  ASSERT_TRUE(agent->waitForStderr("Added metrics to cache", kWait, 7)) << agent->stderrText();
  const auto reloadedAt = std::chrono::system_clock::now();
  writeConfig("metrics_prefix: halvern_\n");
  ASSERT_TRUE(agent->waitForStderr("Configuration hot reload completed successfully", kWait))
      << agent->stderrText();
  gw.acceptConnections();
  expectEverythingStored(*agent);
  const test::GatewayAccount got = test::accountFromGateway(responder.stored(), kInterval);
  const auto reloadMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(reloadedAt.time_since_epoch()).count();
  EXPECT_LT(got.first, reloadMs) << "what was cached before the reload was stored";
}

// A cache file of `batches` batches of 1000 series each, every label value 96 random hex digits
// (which Snappy cannot shrink) so that an envelope of 10,000 series is larger than 1 MiB.
void writeBacklog(const std::string& file, int batches, std::int64_t stampMs) {
  std::ofstream out(file);
  out << "[";
  std::mt19937_64 rng(7);
  auto noise = [&] {
    std::string s;
    for (int k = 0; k < 6; ++k) s += fmt::format("{:016x}", rng());
    return s;
  };
  for (int b = 0; b < batches; ++b) {
    if (b > 0) out << ",";
    out << R"({"metrics":[)";
    for (int i = 0; i < 1000; ++i) {
      if (i > 0) out << ",";
      out << R"({"labels":[{"name":"__name__","value":"halvern_backlog_series"},)"
          << R"({"name":"index","value":")" << noise() << b * 1000 + i << R"("}],)"
          << R"("samples":[{"value":1,"timestamp":)" << stampMs << R"(}],)"
          << R"("exemplars":null,"histograms":null})";
    }
    out << R"(],"timestamp":"2026-12-16T10:00:00Z","size":0})";
  }
  out << "]";
}

TEST_F(DeliveryTest, ALargeDiskBacklogReachesAGatewayWithAMessageLimit) {
  const std::string cacheDir = dir.str() + "/state";
  std::filesystem::create_directories(cacheDir);
  writeBacklog(cacheDir + "/metrics_cache.json", 40, 1'700'000'000'000);
  gw.limitMessageSize(1 << 20);
  writeConfig("collector:\n  disk:\n    enabled: false\n",
              "  disk_backup:\n    enabled: true\n    path: " + cacheDir + "\n");
  auto agent = start();
  ASSERT_TRUE(agent->waitForStderr("Loaded metrics from disk cache", kWait)) << agent->stderrText();
  // Every one of the 40,000 series arrives, in envelopes the gateway takes.
  EXPECT_TRUE(test::waitUntil([&] { return storedSeriesOf("halvern_backlog_series") == 40000; },
                              60s, 500ms))
      << storedSeriesOf("halvern_backlog_series") << agent->stderrText().substr(0, 20000);
  // Each refusal costs a connection; the agent learns the limit after a few and keeps to it
  // (halving from 4 MiB reaches it in at most three).
  EXPECT_LE(gw.connections(), 8u) << agent->stderrText().substr(0, 20000);
  ASSERT_TRUE(agent->waitForStderr("Successfully sent cached metrics via WebSocket", kWait));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(kWait), 0);
}

// The textfile collector hands over one batch of some 3 MB of envelope a second; the gateway
// takes messages of 256 KiB at most. The batch goes in pieces the gateway takes, and the other
// collectors' collections are neither held up nor pushed out of the cache by it.
TEST_F(DeliveryTest, AnOversizedTextfileBatchNeitherBlocksNorEvictsTheOthers) {
#ifdef HALVERN_SANITIZED
  // A sanitized Debug agent takes longer than the interval to read, encode and split 3 MB: the
  // test would measure the machine. The sender's splitting runs its sanitizer checks in its own
  // tests.
  GTEST_SKIP() << "3 MB a second through a sanitized Debug agent: not run in sanitizer builds";
#endif
  constexpr int kFiles = 3;
  constexpr int kPerFile = 800;
  std::mt19937_64 rng(11);
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    for (int i = 0; i < kPerFile; ++i) {
      std::string pad;
      for (int k = 0; k < 62; ++k) pad += fmt::format("{:016x}", rng());
      text +=
          fmt::format("textfile_large_series{{i=\"{}\",pad=\"{}\"}} 1\n", f * kPerFile + i, pad);
    }
    dir.write("textfile/large" + std::to_string(f) + ".prom", text);
  }
  gw.limitMessageSize(256 << 10);
  writeConfig("collector:\n  textfile:\n    directory: " + dir.str() + "/textfile\n");
  auto agent = start();
  // Every series of the textfile arrives, in messages the gateway takes.
  EXPECT_TRUE(test::waitUntil(
      [&] { return storedSeriesOf("textfile_large_series") == kFiles * kPerFile; }, kWait, 500ms))
      << storedSeriesOf("textfile_large_series");
  const std::string log = agent->stderrText();
  EXPECT_EQ(test::countOf(log, "Evicted oldest metric batch"), 0) << log.substr(0, 20000);
  EXPECT_EQ(test::countOf(log, "Series larger than the gateway accepts"), 0);
  // Every collection, the textfile's included, is stored, none missing between the first and
  // the last.
  expectEverythingStored(*agent);
}

}  // namespace
}  // namespace halvern
