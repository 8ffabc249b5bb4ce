// With metrics_naming: node, the built agent sends what a node exporter would show: every host
// series name the agent sends is one of Debian's prometheus-node-exporter on the same machine,
// with the same label names, and memory in bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "exposition/parser.h"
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

constexpr auto kWait = 30s;
const std::string kNodeExporter = "/usr/bin/prometheus-node-exporter";

// Labels that are the agent's own: the identity and target labels every series carries, and the
// extra labels of its network and filesystem series.
const std::set<std::string> kOwnLabels = {"__name__",   "instance",   "job",         "user_uuid",
                                          "machine_id", "iface_role", "device_error"};

// The body of GET /metrics on the loopback port, or an empty string when nobody answers.
std::string scrape(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[65536];
      ssize_t n = 0;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const std::size_t body = reply.find("\r\n\r\n");
  if (reply.compare(0, 12, "HTTP/1.0 200") != 0 && reply.compare(0, 12, "HTTP/1.1 200") != 0) {
    return {};
  }
  return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

std::set<std::string> labelNames(const std::vector<Label>& labels) {
  std::set<std::string> out;
  for (const Label& l : labels) {
    if (!kOwnLabels.contains(l.name)) out.insert(l.name);
  }
  return out;
}

TEST(NodeNamingEndToEnd, EveryNameTheAgentSendsIsTheNodeExportersWithItsLabels) {
  if (!std::filesystem::exists(kNodeExporter)) {
    GTEST_SKIP() << kNodeExporter << " is not installed (Debian package prometheus-node-exporter)";
  }
  TempDir dir;
  test::writeIdentity(dir, "user-1", "token-1", "machine-1");
  std::filesystem::create_directory(dir.path() / "textfiles");
  const std::string textfiles = (dir.path() / "textfiles").string();

  // The node exporter's collectors behind the agent's series, nothing else.
  const int port = test::freeLoopbackPort();
  ASSERT_GT(port, 0);
  std::vector<std::string> args = {kNodeExporter,
                                   "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                   "--collector.disable-defaults",
                                   "--collector.cpu",
                                   "--collector.meminfo",
                                   "--collector.netdev",
                                   "--collector.netclass",
                                   "--collector.diskstats",
                                   "--collector.filesystem",
                                   "--collector.loadavg",
                                   "--collector.stat",
                                   "--collector.uname",
                                   "--collector.time",
                                   "--collector.pressure",
                                   "--collector.vmstat",
                                   "--collector.hwmon",
                                   "--collector.thermal_zone",
                                   "--collector.cpufreq",
                                   "--collector.textfile",
                                   "--collector.textfile.directory=" + textfiles};
  for (const char* c : {"netstat", "udp_queues", "sockstat", "softnet", "conntrack", "arp",
                        "filefd", "entropy", "timex"}) {
    args.push_back(std::string("--collector.") + c);
  }
  ChildProcess exporter(args, dir.str(), dir.str());

  TestGateway gw;
  dir.write("cfg.yaml",
            "log:\n  level: info\n"
            "varnholt:\n  url: " +
                gw.url("http") +
                "\n  timeout: 5s\n"
                "send:\n  interval: 1s\n"
                "metrics_naming: node\n"
                "collector:\n  textfile:\n    directory: " +
                textfiles + "\n");
  ChildProcess agent({test::kAgent, "-config", "cfg.yaml"}, dir.str(), dir.str());

  // Every collector sends on its own: wait until each has sent once, twice for the slow starters.
  const std::set<std::string> firsts = {"node_cpu_seconds_total",
                                        "node_memory_MemTotal_bytes",
                                        "node_load1",
                                        "node_uname_info",
                                        "node_network_receive_bytes_total",
                                        "node_vmstat_pgfault",
                                        "node_textfile_scrape_error",
                                        "node_filesystem_size_bytes"};
  std::map<std::string, std::set<std::string>> sent;  // name -> label names
  std::map<std::string, double> memTotal;             // from the agent, by name
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::size_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto messages = gw.messages();
    for (; seen < messages.size(); ++seen) {
      auto env = test::decodeEnvelope(messages[seen].payload);
      if (!env.ok()) continue;
      for (const TimeSeries& ts : env->series) {
        const std::string& name = ts.labels[0].value;
        sent[name] = labelNames(ts.labels);
        if (name == "node_memory_MemTotal_bytes") memTotal[name] = ts.samples[0].value;
      }
    }
    bool all = true;
    for (const std::string& n : firsts) all = all && sent.contains(n);
    if (all) break;
    gw.waitForMessages(seen + 1, 200ms);
  }
  for (const std::string& n : firsts) {
    ASSERT_TRUE(sent.contains(n)) << n << "\n" << agent.stderrText();
  }
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(kWait), 0);

  std::string text;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       text.empty() && std::chrono::steady_clock::now() < until;) {
    text = scrape(port);
    if (text.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(text.empty()) << exporter.stderrText();
  auto page = exposition::parseExposition(text, {.maxBytes = 64 << 20, .maxSeries = 1 << 20});
  ASSERT_TRUE(page.ok()) << page.error().text();
  std::map<std::string, std::set<std::string>> exported;
  double exportedMemTotal = -1;
  for (const auto& s : page->series) {
    exported[s.name] = labelNames(s.labels);
    if (s.name == "node_memory_MemTotal_bytes") exportedMemTotal = s.value;
  }

  for (const auto& [name, labels] : sent) {
    // The agent's own status series keep metrics_prefix in every naming.
    if (name.starts_with("halvern_agent_")) continue;
    SCOPED_TRACE(name);
    ASSERT_TRUE(name.starts_with("node_") || name.starts_with("process_"));
    auto it = exported.find(name);
    ASSERT_NE(it, exported.end()) << "not a node exporter name";
    EXPECT_EQ(labels, it->second);
  }
  // Both read the same /proc/meminfo: the same MemTotal, in bytes.
  EXPECT_EQ(memTotal["node_memory_MemTotal_bytes"], exportedMemTotal);
  EXPECT_EQ(std::fmod(exportedMemTotal, 1024.0), 0.0);
}

// The node exporter's page once it answers on `port`.
std::string scrapeWhenUp(int port) {
  std::string text;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       text.empty() && std::chrono::steady_clock::now() < until;) {
    text = scrape(port);
    if (text.empty()) std::this_thread::sleep_for(50ms);
  }
  return text;
}

// The agent's -once output in the node naming, from a directory of its own.
test::RunResult runOnceInNodeNaming(const TempDir& dir) {
  TestGateway gw;
  dir.write("cfg.yaml",
            "log:\n  level: warn\n"
            "varnholt:\n  url: " +
                gw.url("http") + "\n  timeout: 5s\nmetrics_naming: node\n");
  return test::runProcess({test::kAgent, "-once", "-config", "cfg.yaml"}, dir.str(), 120s);
}

// Names of the families the agent sends as the node exporter's default collectors do.
bool inComparedFamilies(const std::string& name) {
  // The cpu collector's figures from /proc/cpuinfo are families of their own that the agent
  // does not send (docs/metrics.md, "Not sent").
  for (const char* notSent : {"node_cpu_info", "node_cpu_flag_info", "node_cpu_bug_info",
                              "node_cpu_isolated", "node_cpu_scaling_governor"}) {
    if (name == notSent) return false;
  }
  for (const char* prefix :
       {"node_cpu_", "node_context_switches_total", "node_intr_total", "node_forks_total",
        "node_procs_", "node_boot_time_seconds", "node_network_", "node_disk_", "node_vmstat_",
        "node_hwmon_", "node_thermal_zone_", "node_cooling_device_", "node_filesystem_device_error",
        "node_scrape_collector_", "process_"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

TEST(NodeNamingEndToEnd, OnceSendsEveryNameOfTheNodeExportersFamiliesWithItsLabelsAndValues) {
  if (!std::filesystem::exists(kNodeExporter)) {
    GTEST_SKIP() << kNodeExporter << " is not installed (Debian package prometheus-node-exporter)";
  }
  TempDir dir;
  const int port = test::freeLoopbackPort();
  ASSERT_GT(port, 0);
  ChildProcess exporter(
      {kNodeExporter, "--web.listen-address=127.0.0.1:" + std::to_string(port),
       "--collector.disable-defaults", "--collector.cpu", "--collector.stat", "--collector.meminfo",
       "--collector.netdev", "--collector.netclass", "--collector.diskstats", "--collector.vmstat",
       "--collector.hwmon", "--collector.thermal_zone", "--collector.cpufreq",
       "--collector.filesystem"},
      dir.str(), dir.str());
  const test::RunResult once = runOnceInNodeNaming(dir);
  ASSERT_EQ(once.status, 0) << once.err;
  auto agent = exposition::parseExposition(once.out, {.maxBytes = 64 << 20, .maxSeries = 1 << 20});
  ASSERT_TRUE(agent.ok()) << agent.error().text();
  const std::string text = scrapeWhenUp(port);
  ASSERT_FALSE(text.empty()) << exporter.stderrText();
  auto page = exposition::parseExposition(text, {.maxBytes = 64 << 20, .maxSeries = 1 << 20});
  ASSERT_TRUE(page.ok()) << page.error().text();

  std::map<std::string, std::set<std::string>> sent;
  for (const auto& s : agent->series) sent[s.name] = labelNames(s.labels);
  std::size_t compared = 0;
  for (const auto& s : page->series) {
    if (!inComparedFamilies(s.name)) continue;
    SCOPED_TRACE(s.name);
    ++compared;
    auto it = sent.find(s.name);
    ASSERT_NE(it, sent.end()) << "the node exporter sends it, the agent does not";
    EXPECT_EQ(it->second, labelNames(s.labels));
  }
  EXPECT_GT(compared, 50u);  // cpu, stat, network, disk, vmstat and the exporter's own at least

  // Gauges that do not move: the same within 10% (the boot time to the second).
  auto valueOf = [](const std::vector<exposition::Series>& series, const std::string& name,
                    const std::string& device) -> std::optional<double> {
    for (const auto& s : series) {
      if (s.name != name) continue;
      const bool match =
          device.empty() || std::any_of(s.labels.begin(), s.labels.end(), [&](const Label& l) {
            return l.name == "device" && l.value == device;
          });
      if (match) return s.value;
    }
    return std::nullopt;
  };
  auto near = [](double a, double b) { return std::fabs(a - b) <= 0.1 * std::fabs(b); };
  std::size_t gauges = 0;
  for (const auto& s : page->series) {
    if (s.name != "node_network_mtu_bytes" && s.name != "node_network_speed_bytes") continue;
    std::string device;
    for (const Label& l : s.labels) {
      if (l.name == "device") device = l.value;
    }
    auto mine = valueOf(agent->series, s.name, device);
    if (!mine) continue;  // an interface the agent's filter leaves out
    EXPECT_TRUE(near(*mine, s.value))
        << s.name << " " << device << ": " << *mine << " vs " << s.value;
    ++gauges;
  }
  EXPECT_GT(gauges, 0u) << "no interface in common";
  for (const char* name : {"node_memory_MemTotal_bytes", "node_boot_time_seconds"}) {
    auto mine = valueOf(agent->series, name, "");
    auto theirs = valueOf(page->series, name, "");
    ASSERT_TRUE(mine && theirs) << name;
    EXPECT_TRUE(near(*mine, *theirs)) << name << ": " << *mine << " vs " << *theirs;
  }
  EXPECT_LE(std::fabs(*valueOf(agent->series, "node_boot_time_seconds", "") -
                      *valueOf(page->series, "node_boot_time_seconds", "")),
            1.0);
  auto cpus = [](const std::vector<exposition::Series>& series) {
    std::set<std::string> numbers;
    for (const auto& s : series) {
      if (s.name != "node_cpu_seconds_total") continue;
      for (const Label& l : s.labels) {
        if (l.name == "cpu") numbers.insert(l.value);
      }
    }
    return numbers.size();
  };
  EXPECT_EQ(cpus(agent->series), cpus(page->series));
  EXPECT_GT(cpus(page->series), 0u);
}

// promtool's lint findings, one "name finding" line each; a line of another form (a parse
// error) is kept whole.
std::set<std::string> lintFindings(const std::string& dir, const std::string& file, int& status) {
  auto r = test::runProcess({"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < " + file},
                            dir, 60s);
  status = r.status;
  std::set<std::string> out;
  std::istringstream lines(r.out + r.err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

TEST(NodeNamingEndToEnd, OncePassesPromtoolWithHelpAndTypeLines) {
  if (!std::filesystem::exists("/usr/bin/promtool")) {
    GTEST_SKIP() << "/usr/bin/promtool is not installed (Debian package prometheus)";
  }
  TempDir dir;
  const test::RunResult once = runOnceInNodeNaming(dir);
  ASSERT_EQ(once.status, 0) << once.err;
  dir.write("once.txt", once.out);
  int status = -1;
  const std::set<std::string> findings = lintFindings(dir.str(), "once.txt", status);

  // The node exporter's own page draws findings of its own (its meminfo and netstat names are
  // not snake case): the agent may have those, and no other.
  std::set<std::string> exporterFindings;
  if (std::filesystem::exists(kNodeExporter)) {
    const int port = test::freeLoopbackPort();
    ASSERT_GT(port, 0);
    ChildProcess exporter({kNodeExporter, "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                          dir.str(), dir.str());
    const std::string page = scrapeWhenUp(port);
    ASSERT_FALSE(page.empty()) << exporter.stderrText();
    dir.write("exporter.txt", page);
    int exporterStatus = -1;
    exporterFindings = lintFindings(dir.str(), "exporter.txt", exporterStatus);
  }
  // 0: nothing found; 3: lint findings only. Anything else is an error of the text itself.
  EXPECT_TRUE(status == 0 || status == 3) << status;
  for (const std::string& finding : findings) {
    EXPECT_TRUE(exporterFindings.contains(finding)) << finding;
  }

  // Every family has its HELP and TYPE line, with the node exporter's types.
  auto parsed = exposition::parseExposition(once.out, {.maxBytes = 64 << 20, .maxSeries = 1 << 20});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  std::map<std::string, exposition::Family> families;
  for (const auto& f : parsed->families) families[f.name] = f;
  for (const auto& s : parsed->series) {
    auto it = families.find(s.name);
    ASSERT_NE(it, families.end()) << s.name << " has no HELP or TYPE line";
    EXPECT_TRUE(it->second.help.has_value()) << s.name;
  }
  const std::pair<const char*, exposition::MetricType> types[] = {
      {"node_cpu_seconds_total", exposition::MetricType::kCounter},
      {"node_vmstat_pgfault", exposition::MetricType::kUntyped},
      {"node_network_up", exposition::MetricType::kGauge},
      {"node_memory_MemTotal_bytes", exposition::MetricType::kGauge},
      {"process_cpu_seconds_total", exposition::MetricType::kCounter},
  };
  for (const auto& [name, type] : types) {
    ASSERT_TRUE(families.contains(name)) << name;
    EXPECT_EQ(families[name].type, type) << name;
  }
}

}  // namespace
}  // namespace halvern
