// A gateway tier as operators run it, all on loopback: agents -> HAProxy (TCP mode, health
// checks) -> three local gateways -> VictoriaMetrics. One gateway is killed with SIGKILL, later a
// second; both come back, then the last of the first three is killed too. The agents move over
// the gateways that are up, spread between them, and every collection each agent made is stored:
// VictoriaMetrics holds, per agent, one sample of one CPU series for every collection its log
// says it made, without a gap.
//
// HALVERN_HA_AGENTS sets the number of agents (default 50).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using Agent = test::FleetAgent;
using test::TempDir;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

const std::string kGatewayBinary = std::string(HALVERN_BINARY_DIR) + "/halvern-local-gateway";
const char* kVictoriaMetrics = "/usr/bin/victoria-metrics";
const char* kHaproxy = "/usr/sbin/haproxy";

constexpr int kGateways = 3;
constexpr std::int64_t kIntervalMs = 1000;
constexpr auto kPollPeriod = 50ms;
// Every agent must be connected again within this after its gateway died.
constexpr auto kReconnectWithin = 15s;
// What an agent logs (at debug level) for each CPU batch it hands to its sender.
const char* kCpuSent = "Sent CPU metrics to channel";
// One series per agent: its samples are exactly its collections.
const char* kSeries = "halvern_cpu_seconds_total%7Bcpu%3D%220%22%2Cmode%3D%22user%22%7D";

int agentCount() {
  const char* value = std::getenv("HALVERN_HA_AGENTS");
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 50;
}

std::int64_t wallMs(Wall::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Sends `request` on a connected stream socket and reads until the peer closes.
std::string roundTrip(int fd, const std::string& request) {
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string response;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      response.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return response;
}

// GET on loopback over HTTP/1.0 (the server closes after the body); the body of a 200 reply.
std::optional<std::string> httpGet(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string response =
      roundTrip(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  const std::size_t body = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.", 0) != 0 || response.find(" 200 ") != 8 ||
      body == std::string::npos) {
    return std::nullopt;
  }
  return response.substr(body + 4);
}

// The value of the sample `series` (its name and labels as printed) on a Prometheus text page.
std::optional<double> sampleValue(const std::string& page, const std::string& series) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

// Polls `done` every kPollPeriod (another process's state) until it holds or `timeout` passes.
template <class Predicate>
bool pollUntil(Clock::duration timeout, Predicate done) {
  for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(kPollPeriod);
  }
  return done();
}

// halvern-local-gateway on a fixed port (the balancer's configuration names it), its metrics on
// a port of its choosing, read from its start line.
class Gateway {
 public:
  Gateway(const TempDir& dir, int port, std::string forward, std::string tokens)
      : dir_(dir), port_(port), forward_(std::move(forward)), tokens_(std::move(tokens)) {}

  bool start() {
    metricsPort_ = 0;
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kGatewayBinary, "--listen", "127.0.0.1:" + std::to_string(port_),
                                 "--quiet", "--threads", "1", "--metrics-listen", "127.0.0.1:0",
                                 "--forward", forward_, "--tokens", tokens_},
        dir_.str(), dir_.str());
    const std::regex started(R"(metrics on http://127\.0\.0\.1:(\d+)/metrics)");
    return pollUntil(20s, [&] {
      std::smatch m;
      const std::string out = child_->stdoutText();
      if (!std::regex_search(out, m, started)) return false;
      metricsPort_ = std::stoi(m[1]);
      return true;
    });
  }
  void kill() {
    child_->signal(SIGKILL);
    child_->wait(10s);
    metricsPort_ = 0;
  }
  bool up() const { return metricsPort_ != 0; }
  int port() const { return port_; }
  ChildProcess& child() { return *child_; }
  std::optional<double> metric(const std::string& series) const {
    if (!up()) return std::nullopt;
    auto page = httpGet(metricsPort_, "/metrics");
    return page ? sampleValue(*page, series) : std::nullopt;
  }
  double open() const { return metric("halvern_gateway_connections_open").value_or(0); }
  double accepted() const { return metric("halvern_gateway_connections_total").value_or(0); }

 private:
  const TempDir& dir_;
  int port_;
  std::string forward_;
  std::string tokens_;
  std::unique_ptr<ChildProcess> child_;
  int metricsPort_ = 0;
};

// HAProxy in TCP mode in front of the gateways: least connections, a TCP health check every
// 200 ms, and a refused connection retried on another gateway. Its state comes from its stats
// socket.
class Balancer {
 public:
  Balancer(const TempDir& dir, int port, const std::vector<int>& gatewayPorts)
      : socket_((dir.path() / "haproxy.sock").string()) {
    std::string config = fmt::format(
        "global\n"
        "  maxconn 4096\n"
        "  stats socket {} mode 600 level user\n"
        "defaults\n"
        "  mode tcp\n"
        "  timeout connect 1s\n"
        "  timeout client 1m\n"
        "  timeout server 1m\n"
        "  retries 3\n"
        "  option redispatch 1\n"
        "frontend agents\n"
        "  bind 127.0.0.1:{}\n"
        "  default_backend gateways\n"
        "backend gateways\n"
        "  balance leastconn\n"
        "  default-server check inter 200ms fall 1 rise 1\n",
        socket_, port);
    for (std::size_t i = 0; i < gatewayPorts.size(); ++i) {
      config += fmt::format("  server gw{} 127.0.0.1:{}\n", i, gatewayPorts[i]);
    }
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kHaproxy, "-db", "-f", dir.write("haproxy.cfg", config)},
        dir.str(), dir.str());
  }

  ChildProcess& child() { return *child_; }
  // Whether HAProxy's health check has each gateway up; empty while its socket does not answer.
  std::map<std::string, bool> serversUp() const {
    std::map<std::string, bool> up;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      return up;
    }
    // CSV rows "pxname,svname,...,status,..." after a "# pxname,svname,..." header.
    std::istringstream in(roundTrip(fd, "show stat\n"));
    std::vector<std::string> columns;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::stringstream row(line.rfind("# ", 0) == 0 ? line.substr(2) : line);
      for (std::string f; std::getline(row, f, ',');) fields.push_back(f);
      if (line.rfind("# ", 0) == 0) {
        columns = fields;
        continue;
      }
      const auto status = std::find(columns.begin(), columns.end(), "status") - columns.begin();
      if (fields.size() > static_cast<std::size_t>(status) && fields[0] == "gateways" &&
          fields[1].rfind("gw", 0) == 0) {
        up[fields[1]] = fields[status].rfind("UP", 0) == 0;
      }
    }
    return up;
  }
  bool waitFor(const std::vector<bool>& want) const {
    return pollUntil(10s, [&] {
      auto up = serversUp();
      for (std::size_t i = 0; i < want.size(); ++i) {
        auto it = up.find("gw" + std::to_string(i));
        if (it == up.end() || it->second != want[i]) return false;
      }
      return true;
    });
  }

 private:
  std::string socket_;
  std::unique_ptr<ChildProcess> child_;
};

// Debian's VictoriaMetrics on a free loopback port with its data in `dir`.
class VictoriaMetrics {
 public:
  explicit VictoriaMetrics(const TempDir& dir)
      : port_(test::freeLoopbackPort()),
        child_({kVictoriaMetrics, "-storageDataPath=" + dir.str() + "/vm-data",
                "-httpListenAddr=127.0.0.1:" + std::to_string(port_), "-retentionPeriod=1d",
                "-search.disableCache", "-loggerLevel=ERROR"},
               dir.str(), dir.str()) {}

  bool waitHealthy() {
    for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
      if (httpGet(port_, "/health") == "OK") return true;
      if (child_.wait(100ms)) return false;
    }
    return false;
  }
  std::string writeUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/write";
  }
  // Per machine_id, the time stamps (ms) of the stored samples of kSeries; a batch stored twice
  // (resent after a lost answer) counts once.
  std::map<std::string, std::vector<std::int64_t>> collections() const {
    std::map<std::string, std::set<std::int64_t>> stamps;
    auto body = httpGet(port_, std::string("/api/v1/export?match%5B%5D=") + kSeries);
    if (body) {
      std::istringstream in(*body);
      for (std::string line; std::getline(in, line);) {
        auto series = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (!series.is_object() || !series["metric"].contains("machine_id")) continue;
        auto& all = stamps[series["metric"]["machine_id"].get<std::string>()];
        for (const auto& t : series["timestamps"]) all.insert(t.get<std::int64_t>());
      }
    }
    std::map<std::string, std::vector<std::int64_t>> out;
    for (auto& [machine, times] : stamps) out[machine].assign(times.begin(), times.end());
    return out;
  }

 private:
  int port_;
  ChildProcess child_;
};

// Spacings between stored collections that leave room for a whole one missing. The first
// collection is made at start and the second an interval plus the process's random phase (below
// an interval) later; after that they lie an interval apart, and one made late on a busy machine
// is followed by one on time, so only a spacing near two intervals or more is a lost collection.
std::vector<std::int64_t> gaps(const std::vector<std::int64_t>& c) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 1; i < c.size(); ++i) {
    const std::int64_t allowed = i == 1 ? kIntervalMs * 9 / 4 : kIntervalMs * 7 / 4;
    if (c[i] - c[i - 1] > allowed) out.push_back(c[i - 1]);
  }
  return out;
}

// How many CPU batches an agent had handed to its sender when its log was read.
struct LogCount {
  std::int64_t readAtMs = 0;
  int collections = 0;
};

TEST(HaTierTest, AgentsMoveOverTheGatewaysStillUpAndEveryCollectionIsStored) {
#ifdef HALVERN_SANITIZED
  // Fifty sanitized agents and three sanitized gateways saturate two cores: the reconnections
  // would then measure the machine. The same paths run their checks in the other e2e tests.
  GTEST_SKIP() << "a fleet of 50 agents behind a balancer: not run in sanitizer builds";
#endif
  for (const char* program : {kVictoriaMetrics, kHaproxy}) {
    if (!std::filesystem::exists(program)) {
      GTEST_SKIP() << program << " is not installed (scripts/setup.sh installs it)";
    }
  }
  const int agentsWanted = agentCount();
  const auto began = Clock::now();

  // Declared first, so removed last: every process below is killed before its files go.
  TempDir dir;
  VictoriaMetrics db(dir);
  ASSERT_TRUE(db.waitHealthy());

  test::Fleet fleet = test::makeFleet(dir, "ha", agentsWanted);
  std::vector<Agent>& agents = fleet.agents;
  const std::string& tokensFile = fleet.tokensFile;

  std::vector<std::unique_ptr<Gateway>> gateways;
  std::vector<int> gatewayPorts;
  for (int g = 0; g < kGateways; ++g) {
    gatewayPorts.push_back(test::freeLoopbackPort());
    gateways.push_back(
        std::make_unique<Gateway>(dir, gatewayPorts.back(), db.writeUrl(), tokensFile));
    ASSERT_TRUE(gateways.back()->start()) << gateways.back()->child().stderrText();
  }
  const int frontPort = test::freeLoopbackPort();
  Balancer balancer(dir, frontPort, gatewayPorts);
  ASSERT_TRUE(balancer.waitFor({true, true, true})) << balancer.child().stderrText();

  const std::string config = fmt::format(
      "log:\n  level: debug\n"
      "varnholt:\n  url: ws://127.0.0.1:{}\n"
      "send:\n  interval: 1s\n  jitter: 1s\n"
      "collector:\n"
      "  disk:\n    enabled: false\n  filesystem:\n    enabled: false\n"
      "  network:\n    enabled: false\n  system:\n    enabled: false\n"
      "  pressure:\n    enabled: false\n  vmstat:\n    enabled: false\n"
      "  textfile:\n    enabled: false\n"
      "cache:\n  retry_interval_seconds: 1\n  max_retry_attempts: 1000\n",
      frontPort);
  test::writeFleetConfig(agents, config);
  for (Agent& a : agents) {
    a.process = std::make_unique<ChildProcess>(
        std::vector<std::string>{test::kAgent, "-config", "cfg.yaml"}, a.dir.string(),
        a.dir.string());
  }
  auto openOn = [&](std::initializer_list<int> which) {
    double sum = 0;
    for (int g : which) sum += gateways[g]->open();
    return sum;
  };
  ASSERT_TRUE(pollUntil(60s,
                        [&] {
                          return openOn({0, 1, 2}) >= agentsWanted;
                        }))
      << openOn({0, 1, 2}) << " of " << agentsWanted << " agents connected\n"
      << agents[0].process->stderrText();
  const std::int64_t allConnectedMs = wallMs(Wall::now());

  // Kills gateway `victim`; every agent it held must come back through the balancer, and each of
  // the gateways still up (`others`) must take at least a quarter of them.
  auto failOver = [&](int victim, std::vector<int> others) {
    SCOPED_TRACE("gateway " + std::to_string(victim) + " killed");
    const double moving = gateways[victim]->open();
    std::map<int, double> acceptedBefore;
    for (int g : others) acceptedBefore[g] = gateways[g]->accepted();
    gateways[victim]->kill();
    const auto killed = Clock::now();
    const bool back = pollUntil(kReconnectWithin, [&] {
      double open = 0;
      for (int g : others) open += gateways[g]->open();
      return open >= agentsWanted;
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
    std::string spread;
    for (int g : others) {
      const double took = gateways[g]->accepted() - acceptedBefore[g];
      spread += fmt::format(" gw{} {:.0f}", g, took);
      if (others.size() > 1) {
        EXPECT_GE(took, moving / 4) << "gateway " << g << " took too few of " << moving;
      }
    }
    std::cout << fmt::format("ha: gw{} killed with {:.0f} agents; back in {:.2f} s; taken by{}\n",
                             victim, moving, seconds, spread);
    EXPECT_TRUE(back) << "agents still away after the kill of gateway " << victim;
    EXPECT_GT(moving, 0);
  };

  std::this_thread::sleep_for(2s);  // a few collections through all three gateways
  failOver(0, {1, 2});
  failOver(1, {2});
  ASSERT_TRUE(gateways[0]->start()) << gateways[0]->child().stderrText();
  ASSERT_TRUE(gateways[1]->start()) << gateways[1]->child().stderrText();
  ASSERT_TRUE(balancer.waitFor({true, true, true}));
  // The two that came back take the whole fleet when the last original one goes.
  failOver(2, {0, 1});
  const std::int64_t lastEventMs = wallMs(Wall::now());

  // Each agent's log, read twice half an interval apart: one of the two readings is at least a
  // quarter interval from any collection and so counts exactly those made before it.
  std::this_thread::sleep_for(1s);
  std::vector<std::array<LogCount, 2>> logged(agentsWanted);
  for (int reading = 0; reading < 2; ++reading) {
    if (reading == 1) std::this_thread::sleep_for(500ms);
    for (int i = 0; i < agentsWanted; ++i) {
      const std::int64_t at = wallMs(Wall::now());
      logged[i][reading] = {at, test::countOf(agents[i].process->stderrText(), kCpuSent)};
    }
  }
  const std::int64_t lastReading = wallMs(Wall::now());
  // Stored once everything cached meanwhile has arrived and every agent is past the readings.
  std::map<std::string, std::vector<std::int64_t>> stored;
  EXPECT_TRUE(pollUntil(30s, [&] {
    stored = db.collections();
    for (const Agent& a : agents) {
      const auto& c = stored[a.machine];
      if (c.empty() || c.back() < lastReading + kIntervalMs / 2 || !gaps(c).empty()) return false;
    }
    return true;
  })) << "not every agent's collections are stored";

  for (int i = 0; i < agentsWanted; ++i) {
    const Agent& a = agents[i];
    SCOPED_TRACE(a.machine);
    EXPECT_FALSE(a.process->wait(0ms).has_value()) << a.process->stderrText();
    const std::vector<std::int64_t>& c = stored[a.machine];
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(gaps(c), std::vector<std::int64_t>{}) << fmt::format("{}", fmt::join(c, " "));
    EXPECT_GE(c.back(), lastReading + kIntervalMs / 2) << fmt::format("{}", fmt::join(c, " "));
    EXPECT_LT(c.front(), allConnectedMs);
    auto distance = [&](std::int64_t at) {
      std::int64_t d = INT64_MAX;
      for (std::int64_t t : c) d = std::min(d, std::abs(t - at));
      return d;
    };
    const LogCount& count = distance(logged[i][0].readAtMs) > distance(logged[i][1].readAtMs)
                                ? logged[i][0]
                                : logged[i][1];
    const auto storedBefore =
        std::count_if(c.begin(), c.end(), [&](std::int64_t t) { return t < count.readAtMs; });
    EXPECT_EQ(storedBefore, count.collections) << "collections made before the log was read";
  }
  for (int g : {0, 1}) EXPECT_EQ(gateways[g]->metric("halvern_gateway_auth_failures_total"), 0);
  std::cout << fmt::format(
      "ha: {} agents, {} s from all connected to the last fail-over, {:.0f} s wall\n", agentsWanted,
      (lastEventMs - allConnectedMs) / 1000,
      std::chrono::duration<double>(Clock::now() - began).count());

  for (Agent& a : agents) a.process->signal(SIGTERM);
  for (Agent& a : agents) EXPECT_EQ(a.process->wait(30s), 0) << a.process->stderrText();
  balancer.child().signal(SIGTERM);
  for (int g : {0, 1}) {
    gateways[g]->child().signal(SIGTERM);
    EXPECT_EQ(gateways[g]->child().wait(30s), 0) << gateways[g]->child().stderrText();
  }
}

}  // namespace
}  // namespace halvern
