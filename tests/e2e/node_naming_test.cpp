// With metrics_naming: node, the built agent sends what a node exporter would show: every host
// series name the agent sends is one of Debian's prometheus-node-exporter on the same machine,
// with the same label names, and memory in bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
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
                                   "--collector.diskstats",
                                   "--collector.filesystem",
                                   "--collector.loadavg",
                                   "--collector.stat",
                                   "--collector.uname",
                                   "--collector.time",
                                   "--collector.pressure",
                                   "--collector.vmstat",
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
    ASSERT_TRUE(name.starts_with("node_"));
    auto it = exported.find(name);
    ASSERT_NE(it, exported.end()) << "not a node exporter name";
    EXPECT_EQ(labels, it->second);
  }
  // Both read the same /proc/meminfo: the same MemTotal, in bytes.
  EXPECT_EQ(memTotal["node_memory_MemTotal_bytes"], exportedMemTotal);
  EXPECT_EQ(std::fmod(exportedMemTotal, 1024.0), 0.0);
}

}  // namespace
}  // namespace halvern
