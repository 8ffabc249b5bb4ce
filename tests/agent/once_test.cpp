// The one-shot run in-process, on the fixture /proc tree: which collectors it runs, how it labels
// the series, and what it does without credentials or with a bad configuration. The printed
// text and the exit statuses are checked on the built binary (e2e).
#include "agent/once.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "support/capturing_sink.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

struct OnceFixture : testing::Test {
  test::TempDir dir;
  test::TestLog log;
  OnceOptions options;

  OnceFixture() {
    std::filesystem::create_directories(dir.path() / "sys");
    options.procRoot = std::string(HALVERN_FIXTURES) + "/proc";
    options.sysRoot = dir.str() + "/sys";
    options.hostname = "host-a";
    options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(7)); };
  }

  std::string config(const std::string& extra) const {
    const std::string d = dir.str();
    return dir.write("cfg.yaml", "varnholt:\n  user_uuid: " + d + "/.uuid\n  agent_token: " + d +
                                     "/.token\n  machine_id: " + d + "/.machine_id\n" + extra);
  }
};

constexpr std::string_view kPrefix = "halvern_";

std::string nameOf(const TimeSeries& ts) { return ts.labels.at(0).value; }

TEST_F(OnceFixture, EveryEnabledCollectorOnceWithStaticAndIdentityLabelsLast) {
  dir.write(".uuid", "u-1\n");
  dir.write(".machine_id", "m-1");  // the token is not needed to print
  const std::string path = config(
      "labels: {zone: b, env: prod}\ncollector:\n  system: {enabled: true}\n"
      "  disk: {enabled: false}\n");

  Result<MetricBatch> batch = collectOnce(path, log.logger, "v1.2.3", options);
  ASSERT_TRUE(batch) << batch.error().text();

  std::map<std::string, int> perCollector;
  for (const TimeSeries& ts : *batch) {
    const std::string name = nameOf(ts);
    ++perCollector[name.substr(0, name.find('_', kPrefix.size()))];
    const std::size_t n = ts.labels.size();
    ASSERT_GE(n, 7u) << name;
    EXPECT_EQ(ts.labels[n - 6], (Label{"instance", "host-a"})) << name;
    EXPECT_EQ(ts.labels[n - 5].name, "job") << name;
    EXPECT_EQ(ts.labels[n - 4], (Label{"env", "prod"})) << name;
    EXPECT_EQ(ts.labels[n - 3], (Label{"zone", "b"})) << name;
    EXPECT_EQ(ts.labels[n - 2], (Label{"user_uuid", "u-1"})) << name;
    EXPECT_EQ(ts.labels[n - 1], (Label{"machine_id", "m-1"})) << name;
    ASSERT_EQ(ts.samples.size(), 1u);
    EXPECT_EQ(ts.samples[0].timestamp, 7000) << name;
  }
  // The filesystem collector measured at once; the disk collector is switched off.
  for (const char* family : {"halvern_cpu", "halvern_memory", "halvern_network", "halvern_system",
                             "halvern_agent", "halvern_filesystem"}) {
    EXPECT_GT(perCollector[family], 0) << family;
  }
  EXPECT_EQ(perCollector["halvern_disk"], 0);
  // Without the agent's figures the status batch is the six series about the process.
  EXPECT_EQ(perCollector["halvern_agent"], 6);
  EXPECT_TRUE(log.sink.contains("Disk collector is disabled in configuration"));
  EXPECT_FALSE(log.sink.contains("Printing the series without identity labels"));
}

TEST_F(OnceFixture, NodeNamingPrintsWhatTheRunningAgentSends) {
  Result<MetricBatch> batch =
      collectOnce(config("metrics_naming: node\n"), log.logger, "v1", options);
  ASSERT_TRUE(batch) << batch.error().text();
  std::map<std::string, double> host;
  for (const TimeSeries& ts : *batch) {
    const std::string name = nameOf(ts);
    // Only the agent's own series stay under the prefix in every naming.
    if (name.starts_with("halvern_")) {
      EXPECT_TRUE(name.starts_with("halvern_agent_")) << name;
      continue;
    }
    // The agent's process figures take the names every Prometheus client gives them.
    EXPECT_TRUE(name.starts_with("node_") || name.starts_with("process_")) << name;
    host[name] = ts.samples.at(0).value;
  }
  // The fixture's "MemTotal: 16311684 kB", in bytes.
  ASSERT_TRUE(host.contains("node_memory_MemTotal_bytes"));
  EXPECT_EQ(host["node_memory_MemTotal_bytes"], 16311684.0 * 1024);
  // The system collector runs in the node naming when the file leaves it unset.
  EXPECT_TRUE(host.contains("node_load1"));
}

// A host mounted below another root, as a DaemonSet sees the node: the host's /proc, /sys and
// mount table come from the configured paths, the mount points are the host's and are measured
// below the root, the instance is the host's name, and the agent's own figures stay its own.
TEST_F(OnceFixture, HostPathsReadTheHostBelowItsRoot) {
  const std::string host = std::string(HALVERN_FIXTURES) + "/host";
  const std::string settings = "metrics_naming: node\nhost:\n  proc_path: " + host +
                               "/proc\n  sys_path: " + host + "/sys\n  root_path: " + host +
                               "/root/\ncollector:\n  system: {enabled: false}\n"
                               "  disk: {enabled: false}\n  pressure: {enabled: false}\n"
                               "  vmstat: {enabled: false}\n";
  ::setenv("HALVERN_TEST_NODE_NAME", "node-from-api", 1);
  struct Case {
    const char* name;
    std::string extra;
    const char* instance;
  };
  const Case cases[] = {
      {"the host root's etc/hostname", "", "fixture-node"},
      {"the instance setting", "instance: ${HALVERN_TEST_NODE_NAME}\n", "node-from-api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnceOptions fromConfig;  // nothing injected: every path and the name from the file
    fromConfig.clock = options.clock;
    Result<MetricBatch> batch =
        collectOnce(config(settings + c.extra), log.logger, "v1", fromConfig);
    ASSERT_TRUE(batch) << batch.error().text();
    std::map<std::string, double> values;  // name{mountpoint or device} -> value
    for (const TimeSeries& ts : *batch) {
      std::string key = nameOf(ts);
      for (const Label& l : ts.labels) {
        if (l.name == "instance") {
          EXPECT_EQ(l.value, c.instance) << key;
        }
        // A file system by its mount point, an interface by its name.
        if (l.name == "mountpoint" || (l.name == "device" && key.starts_with("node_network"))) {
          key += "{" + l.value + "}";
        }
      }
      values[key] = ts.samples.at(0).value;
    }
    auto value = [&](const std::string& key) {
      EXPECT_TRUE(values.contains(key)) << key;
      return values[key];
    };
    // The host's mount points, measured below the root: /srv/data exists only there, and
    // /srv/gone not even there.
    EXPECT_EQ(value("node_filesystem_device_error{/}"), 0);
    EXPECT_EQ(value("node_filesystem_device_error{/srv/data}"), 0);
    EXPECT_GT(value("node_filesystem_size_bytes{/srv/data}"), 0);
    EXPECT_EQ(value("node_filesystem_device_error{/srv/gone}"), 1);
    for (const auto& entry : values) {
      const std::string& key = entry.first;
      EXPECT_EQ(key.find(host), std::string::npos) << key;
      EXPECT_FALSE(key.starts_with("node_filesystem_") && key.find("{/proc}") != key.npos);
    }
    // The host's /sys (the fixture's eth0) and /proc (its memory).
    EXPECT_EQ(value("node_network_mtu_bytes{eth0}"), 1500);
    EXPECT_EQ(value("node_memory_MemTotal_bytes"), 16311684.0 * 1024);
    // The agent's process figures: the host's proc has no self/, the agent's own /proc has.
    EXPECT_GT(value("process_resident_memory_bytes"), 0);
  }
}

TEST_F(OnceFixture, UnreadableIdentityLeavesTheLabelsOutWithOneWarning) {
  struct Case {
    const char* name;
    std::optional<std::string> user;  // nullopt: no file
    std::optional<std::string> machine;
    std::string error;
  };
  const std::string d = dir.str();
  const Case cases[] = {
      {"no user file", std::nullopt, "m-1",
       "failed to read user_uuid from " + d + "/.uuid: file does not exist: " + d + "/.uuid"},
      {"blank machine id", "u-1", " \n",
       "failed to read machine_id from " + d + "/.machine_id: file is empty: " + d +
           "/.machine_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / ".uuid");
    std::filesystem::remove(dir.path() / ".machine_id");
    if (c.user) dir.write(".uuid", *c.user);
    if (c.machine) dir.write(".machine_id", *c.machine);
    log.sink.clear();
    Result<MetricBatch> batch = collectOnce(config(""), log.logger, "v1", options);
    ASSERT_TRUE(batch) << batch.error().text();
    ASSERT_FALSE(batch->empty());
    for (const TimeSeries& ts : *batch) {
      EXPECT_EQ(ts.labels.back().name, "job") << nameOf(ts);
    }
    auto warned = log.sink.withMessage("Printing the series without identity labels");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, LogLevel::Warn);
    EXPECT_EQ(warned[0].field("error"), c.error);
  }
}

TEST_F(OnceFixture, ConfigurationProblemsFailAsAStartDoesAndUnknownKeysOnlyWarn) {
  Result<MetricBatch> bad =
      collectOnce(config("send:\n  interval: 0s\nsennd: 1\n"), log.logger, "v1", options);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("failed to load configuration: configuration validation "
                                     "failed: ",
                                     0),
            0u)
      << bad.error().text();
  auto unknown = log.sink.withMessage("Unknown configuration key");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].field("key"), "sennd");
  EXPECT_EQ(unknown[0].field("line"), "7");

  Result<MetricBatch> missing = collectOnce(dir.str() + "/nope.yaml", log.logger, "v1", options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "failed to load configuration: failed to load config from file: failed to read "
            "config file: open " +
                dir.str() + "/nope.yaml: no such file or directory");
}

}  // namespace
}  // namespace halvern
