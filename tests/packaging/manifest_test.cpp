// The Kubernetes manifest and the container image recipe, checked offline for what the agent
// depends on: the configuration it is given loads and validates with the agent's own loader, its
// credential files lie on the mounts that provide them, the host's file systems are mounted
// read-only, it runs as the image's unprivileged user, and its memory limit covers what it uses.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"

namespace halvern {
namespace {

const std::string kRoot = std::string(HALVERN_FIXTURES) + "/../..";
// The agent's measured peak resident memory over wss:// (docs/performance.md, the footprint table),
// MiB.
constexpr double kPeakResidentMiB = 12.16;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A Kubernetes quantity ("64Mi", "100m", "1G") in bytes or cores.
std::optional<double> quantity(const std::string& text) {
  static const std::map<std::string, double> kSuffixes = {
      {"", 1},    {"m", 1e-3},    {"k", 1e3},        {"M", 1e6},
      {"G", 1e9}, {"Ki", 1024.0}, {"Mi", 1048576.0}, {"Gi", 1073741824.0}};
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(R"(([0-9]+(?:\.[0-9]+)?)([a-zA-Z]*))"))) {
    return std::nullopt;
  }
  auto it = kSuffixes.find(m[2]);
  if (it == kSuffixes.end()) return std::nullopt;
  return std::stod(m[1]) * it->second;
}

bool isUnder(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// The Kubernetes API's field for an object's desired state (the DaemonSet's, its pod template's).
constexpr const char* kDesiredState = "spec";

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const YAML::Node& doc :
         YAML::LoadAllFromFile(kRoot + "/deploy/kubernetes/daemonset.yaml")) {
      const std::string kind = doc["kind"].as<std::string>("");
      if (kind == "DaemonSet") daemonSet_ = doc;
      if (kind == "ConfigMap") configMap_ = doc;
    }
    ASSERT_TRUE(daemonSet_.IsDefined() && configMap_.IsDefined());
    workload_ = daemonSet_[kDesiredState];
    pod_ = workload_["template"][kDesiredState];
    ASSERT_EQ(pod_["containers"].size(), 1u);
    container_ = pod_["containers"][0];
    for (const YAML::Node& v : pod_["volumes"]) volumes_[v["name"].as<std::string>()] = v;
  }

  // The volume mounted at the mount point that holds `path`, with the path inside the volume.
  std::pair<YAML::Node, std::string> volumeHolding(const std::string& path) const {
    for (const YAML::Node& m : container_["volumeMounts"]) {
      const std::string at = m["mountPath"].as<std::string>();
      if (isUnder(path, at)) {
        auto it = volumes_.find(m["name"].as<std::string>());
        if (it != volumes_.end()) return {it->second, path.substr(at.size() + 1)};
      }
    }
    return {};
  }

  std::string mountPathOf(const std::string& volume) const {
    for (const YAML::Node& m : container_["volumeMounts"]) {
      if (m["name"].as<std::string>() == volume) return m["mountPath"].as<std::string>();
    }
    return {};
  }

  YAML::Node daemonSet_;
  YAML::Node workload_;  // the DaemonSet's desired state: selector and pod template
  YAML::Node configMap_;
  YAML::Node pod_;
  YAML::Node container_;
  std::map<std::string, YAML::Node> volumes_;
};

TEST_F(ManifestTest, ObjectsTheApiAccepts) {
  EXPECT_EQ(daemonSet_["apiVersion"].as<std::string>(), "apps/v1");
  EXPECT_EQ(configMap_["apiVersion"].as<std::string>(), "v1");
  EXPECT_EQ(daemonSet_["metadata"]["namespace"].as<std::string>(),
            configMap_["metadata"]["namespace"].as<std::string>());
  // The selector must match the template's labels, or the API server refuses the DaemonSet.
  const YAML::Node labels = workload_["template"]["metadata"]["labels"];
  for (const auto& kv : workload_["selector"]["matchLabels"]) {
    EXPECT_EQ(labels[kv.first.as<std::string>()].as<std::string>(""), kv.second.as<std::string>());
  }
  std::set<std::string> mounted;
  for (const YAML::Node& m : container_["volumeMounts"]) {
    const std::string name = m["name"].as<std::string>();
    EXPECT_TRUE(volumes_.contains(name)) << name;
    EXPECT_TRUE(mounted.insert(m["mountPath"].as<std::string>()).second) << name;
  }
}

TEST_F(ManifestTest, HostIsMountedReadOnlyAndTheAgentRunsUnprivileged) {
  EXPECT_FALSE(pod_["hostPID"].as<bool>(false));
  EXPECT_FALSE(pod_["hostIPC"].as<bool>(false));
  std::set<std::string> hostPaths;
  for (const YAML::Node& m : container_["volumeMounts"]) {
    const YAML::Node volume = volumes_.at(m["name"].as<std::string>());
    // Every mount is read-only: the agent writes nothing (the cache mirror is off).
    EXPECT_TRUE(m["readOnly"].as<bool>(false)) << m["name"].as<std::string>();
    if (volume["hostPath"]) hostPaths.insert(volume["hostPath"]["path"].as<std::string>());
  }
  EXPECT_EQ(hostPaths, (std::set<std::string>{"/proc", "/sys", "/"}));

  const YAML::Node podSecurity = pod_["securityContext"];
  const YAML::Node security = container_["securityContext"];
  EXPECT_TRUE(podSecurity["runAsNonRoot"].as<bool>(false));
  EXPECT_NE(podSecurity["runAsUser"].as<int>(0), 0);
  EXPECT_FALSE(security["allowPrivilegeEscalation"].as<bool>(true));
  EXPECT_FALSE(security["privileged"].as<bool>(false));
  EXPECT_TRUE(security["readOnlyRootFilesystem"].as<bool>(false));
  ASSERT_TRUE(security["capabilities"]["drop"].IsSequence());
  EXPECT_EQ(security["capabilities"]["drop"][0].as<std::string>(), "ALL");
  EXPECT_FALSE(security["capabilities"]["add"].IsDefined());
  // The agent serves no HTTP endpoint, so a probe could only fail.
  EXPECT_FALSE(container_["livenessProbe"].IsDefined());
  EXPECT_FALSE(container_["readinessProbe"].IsDefined());

  // The image's user is the one the pod runs as, and the image starts the agent.
  const std::string containerfile = readText(kRoot + "/Containerfile");
  std::smatch user;
  ASSERT_TRUE(std::regex_search(containerfile, user, std::regex(R"(\nUSER (\d+):(\d+)\n)")));
  EXPECT_EQ(std::stoi(user[1]), podSecurity["runAsUser"].as<int>());
  EXPECT_EQ(std::stoi(user[2]), podSecurity["runAsGroup"].as<int>());
  const auto lastFrom = containerfile.rfind("\nFROM ");
  ASSERT_NE(lastFrom, std::string::npos);
  EXPECT_EQ(containerfile.compare(lastFrom, 14, "\nFROM scratch\n"), 0);
  EXPECT_NE(containerfile.find(R"(ENTRYPOINT ["/usr/bin/halvern-metric-agent"])"),
            std::string::npos);
  // The trust store the agent falls back to in an image without the hashed directory.
  EXPECT_NE(containerfile.find("ENV SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt"),
            std::string::npos);
}

TEST_F(ManifestTest, ConfigurationLoadsAndItsFilesAreOnTheirMounts) {
  // -config names the ConfigMap's key through its mount.
  const YAML::Node args = container_["args"];
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0].as<std::string>(), "-config");
  const auto [configVolume, configKey] = volumeHolding(args[1].as<std::string>());
  ASSERT_TRUE(configVolume["configMap"].IsDefined()) << args[1].as<std::string>();
  EXPECT_EQ(configVolume["configMap"]["name"].as<std::string>(),
            configMap_["metadata"]["name"].as<std::string>());
  const std::string yaml = configMap_["data"][configKey].as<std::string>("");
  ASSERT_FALSE(yaml.empty()) << configKey;

  // The kubelet sets the variables the pod's definition fills from the API: here the node name.
  std::map<std::string, std::string> fromApi;
  for (const YAML::Node& e : container_["env"]) {
    if (e["valueFrom"]["fieldRef"]["fieldPath"].as<std::string>("") ==
        std::string(kDesiredState) + ".nodeName") {
      fromApi[e["name"].as<std::string>()] = "node-17";
      ::setenv(e["name"].as<std::string>().c_str(), "node-17", 1);
    }
  }
  Config config = defaultConfig();
  std::vector<UnknownKey> unknown;
  ASSERT_FALSE(loadFromYaml(yaml, config, &unknown)) << yaml;
  EXPECT_EQ(unknown, std::vector<UnknownKey>{});
  for (const ConfigProblem& p : validationProblems(config)) ADD_FAILURE() << p.text();
  EXPECT_FALSE(config.Cache.DiskBackup.Enabled) << "the root file system is read-only";
  // The instance is the node's name, and the host paths are where the node's are mounted.
  EXPECT_EQ(fromApi.size(), 1u);
  Result<std::string> instance = expandEnvironment(config.Instance);
  ASSERT_TRUE(instance) << instance.error().text();
  EXPECT_EQ(*instance, "node-17");
  for (const auto& [setting, hostPath] :
       {std::pair{config.Host.ProcPath, "/proc"}, std::pair{config.Host.SysPath, "/sys"},
        std::pair{config.Host.RootPath, "/"}}) {
    SCOPED_TRACE(setting);
    const auto [volume, inside] = volumeHolding(setting + "/x");
    ASSERT_TRUE(volume["hostPath"].IsDefined());
    EXPECT_EQ(volume["hostPath"]["path"].as<std::string>(), hostPath);
    EXPECT_EQ(inside, "x");
  }

  // The identity files: the user UUID and the token from the Secret's items, the machine id from
  // the node's root.
  for (const std::string& path : {config.Varnholt.UserUUID, config.Varnholt.AgentToken}) {
    SCOPED_TRACE(path);
    const auto [volume, inside] = volumeHolding(path);
    ASSERT_TRUE(volume["secret"].IsDefined());
    bool listed = false;
    for (const YAML::Node& item : volume["secret"]["items"]) {
      listed = listed || item["path"].as<std::string>() == inside;
    }
    EXPECT_TRUE(listed) << inside << " is not an item of the Secret";
  }
  const auto [machineVolume, machineInside] = volumeHolding(config.Varnholt.MachineID);
  ASSERT_TRUE(machineVolume["hostPath"].IsDefined()) << config.Varnholt.MachineID;
  EXPECT_EQ(machineVolume["hostPath"]["path"].as<std::string>() + machineInside, "/etc/machine-id");

  // Requests and limits, the memory limit above the agent's peak plus its cache cap.
  const YAML::Node resources = container_["resources"];
  for (const char* kind : {"requests", "limits"}) {
    for (const char* what : {"cpu", "memory"}) {
      EXPECT_TRUE(quantity(resources[kind][what].as<std::string>("")).has_value())
          << kind << "." << what;
    }
  }
  const double limitMiB =
      quantity(resources["limits"]["memory"].as<std::string>()).value_or(0) / 1048576.0;
  EXPECT_GE(limitMiB, kPeakResidentMiB + static_cast<double>(config.Cache.MaxSizeMB));
  EXPECT_LE(quantity(resources["requests"]["memory"].as<std::string>()).value_or(1e18),
            limitMiB * 1048576.0);
}

}  // namespace
}  // namespace halvern
