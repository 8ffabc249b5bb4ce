#include "collector/status_collector.h"
#include "collector/registry.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/file_util.h"
#include "procfs/self_status.h"

namespace halvern {

// The short form: no texts around collecting, and an empty batch is still offered.
const CollectorTexts kStatusTexts{
    .start = "Starting status collector",
    .stop = "Stopping status collector",
    .collected = {},
    .empty = {},
    .sent = "Sent status metrics",
    .full = "Status metrics channel full, dropping metrics",
};

AgentMemory readAgentMemory() {
  struct mallinfo2 mi = ::mallinfo2();
  return AgentMemory{static_cast<double>(mi.uordblks + mi.hblkhd),
                     static_cast<double>(mi.arena + mi.hblkhd)};
}

std::size_t liveThreadCount(const procfs::ProcRoot& root) {
  std::string text;
  auto status = root.parse("self/status", text, procfs::kWholeFile, procfs::parseSelfStatus);
  if (!status || !status->threads) return 1;
  return std::max<std::size_t>(*status->threads, 1);
}

std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

const std::string& runtimeVersion() {
  static const std::string version = [] {
#if defined(__clang__)
    std::string compiler = fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__,
                                       __clang_patchlevel__);
#elif defined(__GNUC__)
    std::string compiler =
        fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
    std::string compiler = "unknown";
#endif
#if defined(_LIBCPP_VERSION)
    return fmt::format("{} libc++ {}", compiler, _LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
    return fmt::format("{} libstdc++ {}", compiler, __GLIBCXX__);
#else
    return compiler;
#endif
  }();
  return version;
}

StatusCollector::StatusCollector(const CollectorEnv& env, std::string agentVersion,
                                 std::string oneTimePhrasePath)
    : log_(*env.logger),
      series_(env.seriesBuilder()),
      monotonic_(env.monotonic ? env.monotonic
                               : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      startTime_(monotonic_()),
      agentVersion_(std::move(agentVersion)),
      oneTimePhrasePath_(std::move(oneTimePhrasePath)),
      root_(env.procRoot) {}

void StatusCollector::readOneTimePhrase() {
  const std::string& path = oneTimePhrasePath_;
  if (path.empty()) {
    log_.debug("One-time phrase path not configured, skipping");
    return;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      log_.debug("One-time phrase file not found", {{"path", path}});
      return;
    }
    log_.debug("Failed to read one-time phrase file",
               {{"path", path}, {"error", Error::fromErrno(errno, "stat", path)}});
    return;
  }
  std::string text;
  if (Error err = readFileInto(path, text)) {
    log_.debug("Failed to read one-time phrase file", {{"path", path}, {"error", err}});
    return;
  }
  std::string_view phrase = trimSpace(text);
  if (phrase.empty()) {
    log_.debug("One-time phrase file is empty", {{"path", path}});
    return;
  }
  oneTimePhrase_ = std::string(phrase);
  log_.debug("Read one-time phrase from file", {{"path", path}});
}

MetricBatch StatusCollector::collectStatusMetrics() {
  const std::chrono::duration<double> uptime = monotonic_() - startTime_;
  const AgentMemory memory = readAgentMemory();

  MetricBatch batch;
  batch.reserve(6);
  batch.push_back(series_.createMetric("agent_uptime_seconds", {}, uptime.count()));
  batch.push_back(series_.createMetric("agent_status", {}, 1));
  batch.push_back(series_.createMetric("agent_memory_bytes", {{"type", "alloc"}}, memory.alloc));
  batch.push_back(series_.createMetric("agent_memory_bytes", {{"type", "system"}}, memory.system));
  batch.push_back(
      series_.createMetric("agent_tasks", {}, static_cast<double>(liveThreadCount(root_))));
  std::array<LabelRef, 5> info{{
      {"os", "linux"},
      {"arch", buildArch()},
      {"version", runtimeVersion()},
      {"agent_version", agentVersion_},
      {"one_time_phrase", oneTimePhrase_},
  }};
  const std::size_t infoLabels = oneTimePhrase_.empty() ? 4 : 5;
  batch.push_back(series_.createMetric("agent_info", std::span(info.data(), infoLabels), 1));
  return batch;
}

std::unique_ptr<PeriodicCollector> NewStatusCollector(const CollectorEnv& env,
                                                      std::string agentVersion,
                                                      std::string oneTimePhrasePath) {
  return std::make_unique<PeriodicCollector>(
      std::make_unique<StatusCollector>(env, std::move(agentVersion),
                                        std::move(oneTimePhrasePath)),
      kStatusTexts, env);
}

std::unique_ptr<PeriodicCollector> buildStatusCollector(const CollectorEnv& env,
                                                        const Config& config,
                                                        const CollectorContext& context) {
  const std::string& phrase = config.Varnholt.OneTimePhrase.empty()
                                  ? std::string(kDefaultOneTimePhrasePath)
                                  : config.Varnholt.OneTimePhrase;
  return NewStatusCollector(env, context.agentVersion, phrase);
}

}  // namespace halvern
