// Figures about the agent itself: uptime, liveness, memory, live threads, build information and
// the one-time phrase the machine's owner left for the back end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector/periodic_collector.h"
#include "collector/registry.h"
#include "common/agent_stats.h"
#include "procfs/proc_root.h"
#include "sender/send_failure.h"

namespace halvern {

extern const CollectorTexts kStatusTexts;

// One reading of the allocator's statistics (glibc mallinfo2, summed over all arenas):
//   alloc  = uordblks + hblkhd: bytes in live heap blocks, the mmap-served large ones included;
//   system = arena + hblkhd: bytes the heap has obtained from the operating system (sbrk'd
//            arena space plus mmap-served blocks), whether or not they are in use.
struct AgentMemory {
  double alloc = 0;
  double system = 0;
};
AgentMemory readAgentMemory();

// Threads of this process now ("Threads:" of <root>/self/status); at least 1.
std::size_t liveThreadCount(const procfs::ProcRoot& root = procfs::ProcRoot("/proc"));

// The processor architecture the agent was built for, in the usual short names ("amd64",
// "arm64", "386", "arm", "ppc64le", "s390x", "riscv64").
std::string_view buildArch();

// Compiler and standard library the agent was built with, e.g. "gcc 12.2.0 libstdc++ 20230110".
const std::string& runtimeVersion();

// Where the status collector reads the agent's delivery figures. Both absent (one-shot runs):
// the batch holds the six series about the process only, and "agent_status" is 1.
struct StatusFigures {
  const AgentStats* stats = nullptr;
  std::function<CacheLevel()> cacheLevel;  // empty: no cache, nothing held
  // The collectors' durations and outcomes when `stats` is absent (one-shot runs).
  const AgentStats* collections = nullptr;
};

class StatusCollector final : public MetricSource {
 public:
  // `oneTimePhrasePath` empty: no phrase is looked for.
  StatusCollector(const CollectorEnv& env, std::string agentVersion, std::string oneTimePhrasePath,
                  StatusFigures figures = {});

  void onStart() override { readOneTimePhrase(); }
  std::optional<MetricBatch> collect() override { return collectStatusMetrics(); }

  // Reads and trims the phrase file; every outcome is logged at debug level, the phrase never.
  void readOneTimePhrase();
  // Six series in a fixed order; with the agent's figures, the delivery series after them. In
  // the node naming then the process series (process_*, as every Prometheus client names its
  // own) and node_scrape_collector_duration_seconds / _success per collector.
  MetricBatch collectStatusMetrics();

  const std::string& oneTimePhrase() const { return oneTimePhrase_; }

 private:
  Logger& log_;
  SeriesBuilder series_;
  MonotonicClock monotonic_;
  const std::chrono::steady_clock::time_point startTime_;
  const std::string agentVersion_;
  std::string oneTimePhrase_;  // written only before the loop starts, then only read
  const std::string oneTimePhrasePath_;
  const procfs::ProcRoot root_;

  // ---- the agent's delivery figures ----

  // 0 while the agent is in cache mode (not connected at this and at the previous collection:
  // a start's or a reload's first dial is not one) or has had no confirmed send for three
  // intervals (counted from this collector's start before the first); else 1.
  double agentStatus();
  // The delivery and collection series, after the six of the process.
  void appendAgentFigures(MetricBatch& batch) const;
  // process_*: each figure that can be read; none when <proc>/self/stat cannot.
  void appendProcessFigures(MetricBatch& batch);
  void appendCollectorOutcomes(MetricBatch& batch) const;
  std::optional<double> bootTime();  // btime of <proc>/stat, kept after the first reading

  std::string text_;  // reused read buffer
  std::optional<double> bootTime_;

  const StatusFigures figures_;
  const Duration interval_;
  EventLoop* const loop_;  // whose stalls are reported; null: none
  const WallClock wall_;
  const std::chrono::system_clock::time_point startWall_;
  bool disconnectedBefore_ = false;  // at the previous collection; touched only by collections
};

std::unique_ptr<PeriodicCollector> NewStatusCollector(const CollectorEnv& env,
                                                      std::string agentVersion,
                                                      std::string oneTimePhrasePath,
                                                      StatusFigures figures = {});

}  // namespace halvern
