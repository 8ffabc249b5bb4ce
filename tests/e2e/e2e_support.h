// What the end-to-end tests share: the built agent, its three identity files, and a fleet of
// agents on this machine.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace halvern::test {

inline const std::string kAgent = std::string(HALVERN_BINARY_DIR) + "/halvern-metric-agent";

inline void writeIdentity(const TempDir& dir, const std::string& user, const std::string& token,
                          const std::string& machine) {
  dir.write(".uuid", user);
  dir.write(".token", token);
  dir.write(".machine_id", machine);
}

// Starts the built agent in `dir` with the identity "<name>-user" / "<name>-token" /
// "<name>-machine" against the gateway at `url`, collecting every second and retrying its cache
// every second; `varnholtKeys` and `cacheKeys` are added to those sections ("  timeout: 1s\n").
inline std::unique_ptr<ChildProcess> startAgentAgainst(const TempDir& dir, const std::string& name,
                                                       const std::string& url,
                                                       const std::string& varnholtKeys,
                                                       const std::string& cacheKeys = "") {
  writeIdentity(dir, name + "-user", name + "-token", name + "-machine");
  dir.write("cfg.yaml", "varnholt:\n  url: " + url + "\n" + varnholtKeys +
                            "send:\n  interval: 1s\n"
                            "cache:\n  retry_interval_seconds: 1\n" +
                            cacheKeys);
  return std::make_unique<ChildProcess>(std::vector<std::string>{kAgent, "-config", "cfg.yaml"},
                                        dir.str(), dir.str());
}

// One agent of a fleet: its machine id, its working directory and, once started, its process.
struct FleetAgent {
  std::string machine;
  std::filesystem::path dir;
  std::unique_ptr<ChildProcess> process;
};

// A fleet of `count` agents: agent i is "<prefix>-machine-NNN" (NNN = i on three digits) with
// the identity "<prefix>-user-NNN" / "<prefix>-token-NNN" written to its directory
// `dir`/agent-NNN, and the gateway tokens file `dir`/fleet.tokens admits them all.
struct Fleet {
  std::vector<FleetAgent> agents;
  std::string tokensFile;
};

inline Fleet makeFleet(const TempDir& dir, const std::string& prefix, int count) {
  Fleet fleet;
  fleet.agents.resize(static_cast<std::size_t>(count));
  std::string tokens;
  for (int i = 0; i < count; ++i) {
    const std::string n = fmt::format("{:03}", i);
    const std::string user = prefix + "-user-" + n;
    const std::string token = prefix + "-token-" + n;
    FleetAgent& a = fleet.agents[static_cast<std::size_t>(i)];
    a.machine = prefix + "-machine-" + n;
    a.dir = dir.path() / ("agent-" + n);
    const std::string sub = "agent-" + n + "/";
    dir.write(sub + ".uuid", user);
    dir.write(sub + ".token", token);
    dir.write(sub + ".machine_id", a.machine);
    tokens += user + " " + token + "\n";
  }
  fleet.tokensFile = dir.write("fleet.tokens", tokens);
  return fleet;
}

// Gives every agent of the fleet the same configuration file, cfg.yaml in its directory.
inline void writeFleetConfig(const std::vector<FleetAgent>& agents, const std::string& config) {
  for (const FleetAgent& a : agents) std::ofstream(a.dir / "cfg.yaml") << config;
}

}  // namespace halvern::test
