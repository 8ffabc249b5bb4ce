// A fleet on one machine: agents -> the local gateway -> VictoriaMetrics, all on loopback. The
// gateway is killed and comes back on the same port after an outage. The agents come back spread
// over the interval instead of in one burst, and every collection each agent made is stored,
// those cached during the outage included. Prints the reconnection percentiles and the gateway's
// CPU per message and resident memory per connection (the figures in docs/fleet.md).
//
// HALVERN_FLEET_SEND_JITTER and HALVERN_FLEET_RECONNECT_JITTER set the agents' send.jitter and
// varnholt.reconnect_jitter (by default the interval and the built-in default) to measure other
// settings by hand; with both at 0s the spread check fails, as it should.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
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
using test::countOf;
using test::TempDir;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

const std::string kGatewayBinary = std::string(HALVERN_BINARY_DIR) + "/halvern-local-gateway";
const char* kVictoriaMetrics = "/usr/bin/victoria-metrics";

constexpr int kAgents = 100;
constexpr auto kInterval = 2s;
constexpr std::int64_t kIntervalMs = 2000;
constexpr auto kOutage = 3s;
// Reconnections must all come within the interval plus this.
constexpr auto kReconnectSlack = 6s;
constexpr auto kPollPeriod = 50ms;
// What an agent logs (at debug level) for each CPU batch it hands to its sender.
const char* kCpuSent = "Sent CPU metrics to channel";

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::int64_t wallMs(Wall::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// GET on loopback over HTTP/1.0, so that the server closes the connection after the body; the
// body of a 200 reply, else nothing. A plain socket: the gateway's page is polled every 50 ms.
std::optional<std::string> httpGet(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        response.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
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

// CPU time (all threads, from the scheduler's own accounting in nanoseconds) and resident memory
// of a running process.
struct ProcessFigures {
  double cpuSeconds = 0;
  double residentKiB = 0;
};

ProcessFigures processFigures(pid_t pid) {
  ProcessFigures f;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) f.cpuSeconds += ns / 1e9;
  }
  std::ifstream status(proc / "status");
  for (std::string key; status >> key;) {
    if (key == "VmRSS:") {
      status >> f.residentKiB;
      break;
    }
  }
  return f;
}

// Waits until the process is stopped (by a signal).
bool stoppedSoon(pid_t pid) {
  for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t state = text.rfind(") ");
    if (state != std::string::npos && state + 2 < text.size() && text[state + 2] == 'T') {
      return true;
    }
    std::this_thread::sleep_for(5ms);  // polling another process
  }
  return false;
}

// The nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// halvern-local-gateway as a child process, forwarding to `forward`, its own metrics on a port
// of its choosing; `port` 0: any free port. Both ports come from its start line.
class Gateway {
 public:
  Gateway(const TempDir& dir, int port, const std::string& forward, const std::string& tokens)
      : child_({kGatewayBinary, "--listen", "127.0.0.1:" + std::to_string(port), "--quiet",
                "--metrics-listen", "127.0.0.1:0", "--forward", forward, "--tokens", tokens},
               dir.str(), dir.str()) {
    const std::regex started(
        R"(listening on ws://127\.0\.0\.1:(\d+) .* metrics on http://127\.0\.0\.1:(\d+)/metrics)");
    for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
      std::smatch m;
      const std::string out = child_.stdoutText();
      if (std::regex_search(out, m, started)) {
        port_ = std::stoi(m[1]);
        metricsPort_ = std::stoi(m[2]);
        return;
      }
      if (child_.wait(5ms)) return;
    }
  }

  bool up() const { return port_ != 0; }
  int port() const { return port_; }
  ChildProcess& child() { return child_; }
  std::optional<double> metric(const std::string& series) const {
    auto page = httpGet(metricsPort_, "/metrics");
    return page ? sampleValue(*page, series) : std::nullopt;
  }
  double connections() const { return metric("halvern_gateway_connections_total").value_or(-1); }
  double messages() const {
    return metric(R"(halvern_gateway_messages_received_total{type="metrics"})").value_or(-1);
  }
  // Polls until `series` reaches `want`.
  bool waitFor(const std::string& series, double want, Clock::duration timeout) const {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      if (metric(series).value_or(-1) >= want) return true;
      std::this_thread::sleep_for(kPollPeriod);  // polling another process
    }
    return false;
  }

 private:
  ChildProcess child_;
  int port_ = 0;
  int metricsPort_ = 0;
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
  // Per machine_id, the collections stored of `metric`: sample time stamps (ms), those of one
  // collection (every CPU's series, and a resent batch) merged.
  std::map<std::string, std::vector<std::int64_t>> collections(const std::string& metric) const {
    std::map<std::string, std::vector<std::int64_t>> stamps;
    auto body = httpGet(port_, "/api/v1/export?match%5B%5D=" + metric);
    if (!body) return stamps;
    std::istringstream in(*body);
    for (std::string line; std::getline(in, line);) {
      auto series = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!series.is_object() || !series["metric"].contains("machine_id")) continue;
      auto& all = stamps[series["metric"]["machine_id"].get<std::string>()];
      for (const auto& t : series["timestamps"]) all.push_back(t.get<std::int64_t>());
    }
    for (auto& [machine, times] : stamps) {
      std::sort(times.begin(), times.end());
      std::vector<std::int64_t> merged;
      for (std::int64_t t : times) {
        if (merged.empty() || t - merged.back() > kIntervalMs * 2 / 5) merged.push_back(t);
      }
      times = std::move(merged);
    }
    return stamps;
  }

 private:
  int port_;
  ChildProcess child_;
};

// Collections missing between the first and the last stored one. Later collections lie an
// interval apart; the second comes an interval plus the process's phase (below an interval)
// after the first, which is made at start.
int missingCollections(const std::vector<std::int64_t>& c) {
  int missing = 0;
  for (std::size_t i = 1; i < c.size(); ++i) {
    const std::int64_t gap = c[i] - c[i - 1];
    const std::int64_t periods =
        i == 1 ? (gap - kIntervalMs / 4) / kIntervalMs : std::llround(double(gap) / kIntervalMs);
    missing += static_cast<int>(std::max<std::int64_t>(0, periods - 1));
  }
  return missing;
}

// How many CPU batches each agent has handed to its sender, read from its log at a known time.
struct LogCount {
  std::int64_t readAtMs = 0;
  int collections = 0;
};

TEST(FleetTest, AgentsReturnSpreadAfterAGatewayRestartAndEveryCollectionIsStored) {
#ifdef HALVERN_SANITIZED
  // A sanitized Debug agent and gateway cost several times the CPU and memory of the plain
  // build: a hundred of them saturate two cores, and the timings would then measure the machine,
  // not the jitter. The same code runs its races and memory checks in the other end-to-end tests.
  GTEST_SKIP() << "a timing test of 100 agents: not run in sanitizer builds";
#endif
  if (!std::filesystem::exists(kVictoriaMetrics)) {
    GTEST_SKIP() << "victoria-metrics is not installed (scripts/setup.sh installs it)";
  }
  rlimit procs{};
  ::getrlimit(RLIMIT_NPROC, &procs);
  // An agent with these collectors runs 4 threads; the rest is headroom for the user's others.
  ASSERT_TRUE(::geteuid() == 0 || procs.rlim_cur >= 10 * kAgents)
      << "the fleet needs about 5 tasks per agent; ulimit -u is " << procs.rlim_cur;
  const auto began = Clock::now();

  // Declared first, so removed last: every process below is killed before its files go.
  TempDir dir;
  VictoriaMetrics db(dir);
  ASSERT_TRUE(db.waitHealthy());

  test::Fleet fleet = test::makeFleet(dir, "fleet", kAgents);
  std::vector<Agent>& agents = fleet.agents;
  const std::string& tokensFile = fleet.tokensFile;
  auto gateway = std::make_unique<Gateway>(dir, 0, db.writeUrl(), tokensFile);
  ASSERT_TRUE(gateway->up()) << gateway->child().stderrText();
  const int port = gateway->port();
  const ProcessFigures idle = processFigures(gateway->child().pid());

  // Only the cheap collectors (CPU, memory and the agent's own status); debug level for the
  // per-collection log lines that say what each agent collected.
  const std::string sendJitter = envOr("HALVERN_FLEET_SEND_JITTER", "2s");
  const std::string reconnectJitter = envOr("HALVERN_FLEET_RECONNECT_JITTER", "");
  const std::string config = fmt::format(
      "log:\n  level: debug\n"
      "varnholt:\n  url: ws://127.0.0.1:{}\n  reconnect_jitter: {}\n"
      "send:\n  interval: 2s\n  jitter: {}\n"
      "collector:\n"
      "  disk:\n    enabled: false\n  filesystem:\n    enabled: false\n"
      "  network:\n    enabled: false\n  system:\n    enabled: false\n"
      "  pressure:\n    enabled: false\n  vmstat:\n    enabled: false\n"
      "  textfile:\n    enabled: false\n"
      "  netstat:\n    enabled: false\n  sockstat:\n    enabled: false\n"
      "  softnet:\n    enabled: false\n  conntrack:\n    enabled: false\n"
      "  arp:\n    enabled: false\n  filefd:\n    enabled: false\n"
      "  entropy:\n    enabled: false\n  timex:\n    enabled: false\n"
      "cache:\n  retry_interval_seconds: 2\n  max_retry_attempts: 1000\n",
      port, reconnectJitter, sendJitter);
  test::writeFleetConfig(agents, config);
  // Started together, as a rollout does: each one stops itself before it runs the agent, and all
  // go on at once. Forked one by one on a busy machine they would start seconds apart, and that
  // alone would spread their collections and reconnections without any jitter.
  for (Agent& a : agents) {
    a.process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", R"(kill -STOP $$ && exec "$0" "$@")",
                                 test::kAgent, "-config", "cfg.yaml"},
        a.dir.string(), a.dir.string());
  }
  for (Agent& a : agents) {
    ASSERT_TRUE(stoppedSoon(a.process->pid())) << a.process->stderrText();
  }
  const Clock::time_point startedFrom = Clock::now();
  for (Agent& a : agents) a.process->signal(SIGCONT);
  const double startedWithin = seconds(Clock::now() - startedFrom);
  ASSERT_TRUE(gateway->waitFor("halvern_gateway_connections_open", kAgents, 60s))
      << gateway->connections() << " of " << kAgents << " agents connected\n"
      << agents[0].process->stderrText();

  // A few intervals of steady sending: the gateway's cost per message and per connection.
  std::this_thread::sleep_for(kInterval);
  const ProcessFigures steadyFrom = processFigures(gateway->child().pid());
  const double messagesFrom = gateway->messages();
  const double bytesFrom = gateway->metric("halvern_gateway_received_bytes_total").value_or(0);
  std::this_thread::sleep_for(3 * kInterval);
  const ProcessFigures steadyTo = processFigures(gateway->child().pid());
  const double messagesTo = gateway->messages();
  const double bytesTo = gateway->metric("halvern_gateway_received_bytes_total").value_or(0);
  ASSERT_GT(messagesTo, messagesFrom);

  // The gateway dies; the agents cache what they collect meanwhile.
  const Wall::time_point killed = Wall::now();
  gateway->child().signal(SIGKILL);
  ASSERT_TRUE(gateway->child().wait(10s).has_value());
  gateway.reset();
  std::this_thread::sleep_for(kOutage);

  // It comes back on the same port: seconds from then until each agent is connected again.
  gateway = std::make_unique<Gateway>(dir, port, db.writeUrl(), tokensFile);
  const Clock::time_point back = Clock::now();
  const Wall::time_point backWall = Wall::now();
  ASSERT_TRUE(gateway->up()) << gateway->child().stderrText();
  std::vector<double> returned;
  for (const auto until = back + kInterval + kReconnectSlack + 2s;
       static_cast<int>(returned.size()) < kAgents && Clock::now() < until;) {
    const Clock::time_point polled = Clock::now();
    const double total = gateway->connections();
    while (static_cast<double>(returned.size()) < total) returned.push_back(seconds(polled - back));
    std::this_thread::sleep_for(kPollPeriod);  // polling another process
  }
  ASSERT_EQ(static_cast<int>(returned.size()), kAgents) << "agents back after the restart";
  // Each counted connection is a different agent, not one that came back twice.
  EXPECT_EQ(gateway->metric("halvern_gateway_connections_open"), kAgents);
  const double p10 = percentile(returned, 0.10);
  const double p50 = percentile(returned, 0.50);
  const double p90 = percentile(returned, 0.90);
  std::vector<int> per100ms;
  for (double t : returned) {
    const auto slot = static_cast<std::size_t>(t * 10);
    if (per100ms.size() <= slot) per100ms.resize(slot + 1);
    ++per100ms[slot];
  }

  // Everything cached during the outage arrives; then every agent's CPU series must be complete.
  const std::string cpuSeries = "halvern_cpu_seconds_total%7Bmode%3D%22user%22%7D";
  auto complete = [&](const std::map<std::string, std::vector<std::int64_t>>& stored) {
    for (const Agent& a : agents) {
      auto it = stored.find(a.machine);
      if (it == stored.end() || missingCollections(it->second) > 0 ||
          it->second.back() < wallMs(backWall) + 2 * kIntervalMs) {
        return false;
      }
    }
    return true;
  };
  for (const auto deadline = Clock::now() + 30s;
       !complete(db.collections(cpuSeries)) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(500ms);
  }
  // Each agent's log, read twice a second apart: the later collections lie an interval apart, so
  // one of the two readings is at least a quarter interval from any collection and counts
  // exactly those made before it.
  std::vector<std::array<LogCount, 2>> logged(kAgents);
  for (int reading = 0; reading < 2; ++reading) {
    if (reading == 1) std::this_thread::sleep_for(kInterval / 2);
    for (int i = 0; i < kAgents; ++i) {
      const std::int64_t at = wallMs(Wall::now());
      logged[i][reading] = {at, countOf(agents[i].process->stderrText(), kCpuSent)};
    }
  }
  const std::int64_t lastReading = wallMs(Wall::now());
  std::map<std::string, std::vector<std::int64_t>> stored;
  for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    stored = db.collections(cpuSeries);
    bool caughtUp = complete(stored);
    for (const Agent& a : agents) {
      const auto& c = stored[a.machine];
      caughtUp = caughtUp && !c.empty() && c.back() > lastReading + kIntervalMs / 2;
    }
    if (caughtUp) break;
    std::this_thread::sleep_for(500ms);
  }

  for (int i = 0; i < kAgents; ++i) {
    const Agent& a = agents[i];
    SCOPED_TRACE(a.machine);
    EXPECT_FALSE(a.process->wait(0ms).has_value()) << a.process->stderrText();
    const std::vector<std::int64_t>& c = stored[a.machine];
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(missingCollections(c), 0) << fmt::format("{}", fmt::join(c, " "));
    // The stored series spans the outage, so the collections cached during it are in it.
    EXPECT_LT(c.front(), wallMs(killed) - kIntervalMs);
    EXPECT_GT(c.back(), wallMs(backWall) + kIntervalMs);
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
  EXPECT_EQ(gateway->metric("halvern_gateway_auth_failures_total"), 0);

  std::int64_t firstFirst = INT64_MAX;
  std::int64_t lastFirst = 0;
  for (const Agent& a : agents) {
    if (stored[a.machine].empty()) continue;
    firstFirst = std::min(firstFirst, stored[a.machine].front());
    lastFirst = std::max(lastFirst, stored[a.machine].front());
  }
  const double cpuPerMessage =
      (steadyTo.cpuSeconds - steadyFrom.cpuSeconds) / (messagesTo - messagesFrom);
  const double kibPerConnection = (steadyTo.residentKiB - idle.residentKiB) / kAgents;
  std::cout << fmt::format(
      "fleet: {} agents resumed within {:.2f} s, first collections within {:.2f} s, send.jitter "
      "{}, reconnect_jitter {}\n"
      "fleet: back after the restart (s): p10 {:.2f} p50 {:.2f} p90 {:.2f} last {:.2f}\n"
      "fleet: reconnections per 100 ms: {}\n"
      "fleet: gateway {:.0f} us CPU per message ({:.0f} messages/s of {:.0f} bytes), {:.1f} kB "
      "resident per connection ({:.0f} KiB idle, {:.0f} KiB with the fleet)\n",
      kAgents, startedWithin, double(lastFirst - firstFirst) / 1000, sendJitter,
      reconnectJitter.empty() ? "default" : reconnectJitter, p10, p50, p90, returned.back(),
      fmt::join(per100ms, " "), cpuPerMessage * 1e6,
      (messagesTo - messagesFrom) / seconds(3 * kInterval),
      (bytesTo - bytesFrom) / (messagesTo - messagesFrom), kibPerConnection * 1.024,
      idle.residentKiB, steadyTo.residentKiB);

  EXPECT_GE(p90 - p10, 1.0) << "reconnections within " << p90 - p10 << " s";
  EXPECT_LE(returned.back(), seconds(kInterval + kReconnectSlack));

  for (Agent& a : agents) a.process->signal(SIGTERM);
  for (Agent& a : agents) EXPECT_EQ(a.process->wait(30s), 0) << a.process->stderrText();
  gateway->child().signal(SIGTERM);
  EXPECT_EQ(gateway->child().wait(30s), 0) << gateway->child().stderrText();
  std::cout << fmt::format("fleet: {:.0f} s wall\n", seconds(Clock::now() - began));
}

}  // namespace
}  // namespace halvern
