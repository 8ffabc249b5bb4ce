// Shared pieces of the benchmarks: a logger that keeps no text, scratch directories, realistic
// batches and generated /proc trees of any size.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/logger.h"
#include "common/metric_types.h"

namespace halvern::bench {

// Drops every entry but counts those at warn level and above, so a benchmark can refuse to
// report figures of a run that only measured a failure path.
class CountingSink : public LogSink {
 public:
  void write(const LogEntry& entry, std::string_view line) override;
  std::size_t problems() const;
  // The first such line, for the benchmark's error report.
  std::string firstProblem() const;

 private:
  mutable std::mutex mu_;  // collectors may log from threads of their own
  std::size_t problems_ = 0;
  std::string first_;
};

// A logger at info level (as the agent runs by default) over a CountingSink.
struct QuietLog {
  CountingSink sink;
  Logger logger{sink};
};

// A directory under $TMPDIR (or /tmp), removed with its content when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes `content` to `name` below the directory, parents created.
  void write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// `n` series as the agent sends them after forwarding: a mix of the CPU, memory, network, disk
// and filesystem families, labels in the agent's order (__name__, own labels, instance, job,
// user_uuid, machine_id), one sample with a recent time stamp.
MetricBatch realisticBatch(std::size_t n);

// Kernel files of a machine with the given number of CPUs, interfaces or mounts.
std::string syntheticStat(std::size_t cpus);
std::string syntheticNetDev(std::size_t interfaces);
std::string syntheticNetRoute(std::size_t interfaces);  // the first interface has the default route
std::string syntheticMountinfo(std::size_t mounts);     // all pass the default filters

}  // namespace halvern::bench
