// The agent's own delivery series, as the status collector sends them, against what a loopback
// gateway stored and refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "agent/agent_manager.h"
#include "cache/in_memory_cache.h"
#include "manager_fixture.h"
#include "support/capturing_sink.h"
#include "support/gateway/envelope_decoder.h"
#include "support/gateway/test_gateway.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::Frame;
using test::TestGateway;
using test::waitFor;

std::string nameOf(const TimeSeries& ts) { return ts.labels.at(0).value; }

// Stores every envelope but the memory collector's, which it answers with 503 (retried later:
// they wait in the cache), and the disk collector's, which it refuses with 400 (dropped).
class Gateway {
 public:
  enum class Verdict { Stored, Retry, Refused };
  struct Envelope {
    std::size_t connection;
    std::size_t bytes;
    Verdict verdict;
    MetricBatch series;
  };

  Gateway() {
    gw.setResponder([this](const test::ReceivedMessage& m) {
      if (m.payload.find(R"("type":"auth")") != std::string::npos) {
        return std::vector<Frame>{Frame::text(R"({"message":"Authentication successful"})")};
      }
      auto decoded = test::decodeEnvelope(m.payload);
      EXPECT_TRUE(decoded.ok());
      if (!decoded.ok()) return std::vector<Frame>{};
      const std::string first = nameOf(decoded->series.at(0));
      Verdict verdict = Verdict::Stored;
      std::string reply = R"({"status_code":200})";
      if (first.starts_with("halvern_memory_")) {
        verdict = Verdict::Retry;
        reply = R"({"status_code":503,"error":"busy"})";
      } else if (first.starts_with("halvern_disk_")) {
        verdict = Verdict::Refused;
        reply = R"({"status_code":400,"error":"bad"})";
      }
      std::lock_guard lock(mu_);
      envelopes_.push_back({m.connection, m.payload.size(), verdict, decoded->series});
      return std::vector<Frame>{Frame::text(reply)};
    });
  }
  std::vector<Envelope> envelopes() const {
    std::lock_guard lock(mu_);
    return envelopes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Envelope> envelopes_;

 public:
  // Last, so that it goes first: its thread, which calls the responder, ends before the
  // envelopes the responder writes to.
  TestGateway gw;
};

TEST(SelfMetrics, StatusSeriesCountWhatTheGatewayStoredAndRefusedAcrossReloads) {
  test::TempDir dir;
  dir.write(".uuid", "u-1");
  dir.write(".token", "t-1");
  dir.write(".machine_id", "m-1");
  std::filesystem::create_directories(dir.path() / "sys");
  Gateway gateway;
  // One collection per build (the filesystem collector's comes an hour after each); the
  // cached retry an hour away too.
  const std::string cfg = dir.write(
      "cfg.yaml",
      "varnholt:\n  url: " + gateway.gw.url() + "\n  timeout: 5s\n  user_uuid: " + dir.str() +
          "/.uuid\n  agent_token: " + dir.str() + "/.token\n  machine_id: " + dir.str() +
          "/.machine_id\nsend:\n  interval: 1h\ncache:\n  retry_interval_seconds: 3600\n"
          "collector:\n  pressure:\n    enabled: false\n  vmstat:\n    enabled: false\n"
          "  netstat: {enabled: false}\n  sockstat: {enabled: false}\n"
          "  softnet: {enabled: false}\n  conntrack: {enabled: false}\n  arp: {enabled: false}\n"
          "  filefd: {enabled: false}\n  entropy: {enabled: false}\n  timex: {enabled: false}\n");
  AgentOptions options;
  options.procRoot = std::string(HALVERN_FIXTURES) + "/proc";
  options.sysRoot = dir.str() + "/sys";
  options.hostname = "host-a";
  options.sender.authRetryWait = 1ms;
  options.random = [] { return 0.0; };
  test::TestLog log;
  const auto before = std::chrono::system_clock::now();
  AgentManager m(cfg, log.logger, "v1", options);
  ASSERT_FALSE(m.start());

  // Each build sends cpu, memory, disk, network and status once; all answered before the next.
  constexpr std::uint64_t kPerBuild = 5;
  auto settled = [&](std::uint64_t builds) {
    return waitFor([&] {
      const std::vector<Gateway::Envelope> envelopes = gateway.envelopes();
      std::uint64_t stored = 0;
      for (const auto& e : envelopes) {
        if (e.verdict == Gateway::Verdict::Stored) stored += e.series.size();
      }
      const AgentStats& s = m.stats();
      return envelopes.size() == builds * kPerBuild &&
             s.failures(SendFailure::Reply5xx) == builds &&
             s.failures(SendFailure::ReplyOther) == builds && s.sentSeries.load() == stored;
    });
  };
  ASSERT_TRUE(settled(1));
  Result<Config> config = loadConfig(cfg);
  ASSERT_TRUE(config);
  // A second build: a second connection, one reconnection.
  ASSERT_FALSE(m.onConfigReload(*config));
  ASSERT_TRUE(settled(2));
  // The status collector of a third build collects at once, before its sender has dialled:
  // it reports exactly what the first two builds did.
  const std::vector<Gateway::Envelope> truth = gateway.envelopes();
  ASSERT_FALSE(m.onConfigReload(*config));
  const MetricBatch* status = nullptr;
  std::vector<Gateway::Envelope> all;
  ASSERT_TRUE(waitFor([&] {
    all = gateway.envelopes();
    for (const auto& e : all) {
      if (e.connection == 2 && nameOf(e.series.at(0)) == "halvern_agent_uptime_seconds") {
        status = &e.series;
        return true;
      }
    }
    return false;
  }));
  m.stop();

  double stored = 0, bytes = 0, refused = 0, cached = 0, cachedBytes = 0;
  int retried = 0, rejected = 0;
  for (const auto& e : truth) {
    ASSERT_LT(e.connection, 2u);
    bytes += static_cast<double>(e.bytes);
    const auto n = static_cast<double>(e.series.size());
    switch (e.verdict) {
      case Gateway::Verdict::Stored:
        stored += n;
        break;
      case Gateway::Verdict::Retry:
        ++retried;
        cached += n;
        cachedBytes += static_cast<double>(InMemoryCache::estimateBytes(e.series));
        break;
      case Gateway::Verdict::Refused:
        ++rejected;
        refused += n;
        break;
    }
  }
  ASSERT_EQ(retried, 2);
  ASSERT_EQ(rejected, 2);
  ASSERT_GT(stored, 0);

  auto value = [&](const std::string& name, const std::vector<Label>& labels = {}) {
    std::optional<double> found;
    for (const TimeSeries& ts : *status) {
      if (nameOf(ts) != "halvern_" + name) continue;
      bool matches = true;
      for (const Label& l : labels) {
        matches = matches && std::find(ts.labels.begin(), ts.labels.end(), l) != ts.labels.end();
      }
      if (!matches) continue;
      EXPECT_FALSE(found) << name << " twice";
      found = ts.samples.at(0).value;
    }
    EXPECT_TRUE(found) << name;
    return found.value_or(-1);
  };
  EXPECT_EQ(value("agent_status"), 1);
  EXPECT_EQ(value("agent_sent_series_total"), stored);
  EXPECT_EQ(value("agent_sent_bytes_total"), bytes);
  EXPECT_EQ(value("agent_failed_sends_total", {{"reason", "reply_5xx"}}), 2);
  EXPECT_EQ(value("agent_failed_sends_total", {{"reason", "reply_other"}}), 2);
  for (const char* reason : {"connect", "write", "reply_429", "reply_auth"}) {
    EXPECT_EQ(value("agent_failed_sends_total", {{"reason", reason}}), 0) << reason;
  }
  EXPECT_EQ(value("agent_dropped_series_total", {{"reason", "rejected"}}), refused);
  EXPECT_EQ(value("agent_dropped_series_total", {{"reason", "queue_full"}}), 0);
  EXPECT_EQ(value("agent_dropped_series_total", {{"reason", "evicted"}}), 0);
  // The batches answered with 503 moved with the cache through both reloads.
  EXPECT_EQ(value("agent_cache_series"), cached);
  EXPECT_EQ(value("agent_cache_bytes"), cachedBytes);
  EXPECT_EQ(value("agent_reconnects_total"), 1);
  const double last = value("agent_last_send_success_timestamp_seconds");
  EXPECT_GE(last, std::chrono::duration<double>(before.time_since_epoch()).count() - 0.001);
  EXPECT_LE(
      last,
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  for (const char* collector : {"cpu", "memory", "disk", "network", "status"}) {
    EXPECT_GE(value("agent_collector_duration_seconds", {{"collector", collector}}), 0)
        << collector;
    EXPECT_EQ(value("agent_collector_errors_total", {{"collector", collector}}), 0) << collector;
  }
  // The series travel like every other: identity labels last.
  for (const TimeSeries& ts : *status) {
    EXPECT_EQ(ts.labels.back(), (Label{"machine_id", "m-1"})) << nameOf(ts);
  }
}

}  // namespace
}  // namespace halvern
