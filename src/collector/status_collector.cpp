/*
 * Builds the agent's report about itself on each collection: uptime on a monotonic clock, a
 * liveness status, allocator memory, live threads and a build-information series come first. The
 * delivery figures from the shared AgentStats follow, and in the node naming the process_* figures
 * and per-collector scrape outcomes come last. The constructor captures both clocks and their
 * start instants once. onStart reads the one-time phrase before any collection, and collect runs
 * collectStatusMetrics. The read buffer text_, the cached boot time and disconnectedBefore_ carry
 * over between collections without any lock. NewStatusCollector wraps the source in a
 * PeriodicCollector with kStatusTexts.
 */
#include "collector/status_collector.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "collector/registry.h"
#include "common/file_util.h"
#include "common/text.h"
#include "procfs/process_stat.h"
#include "procfs/self_status.h"
#include "procfs/stat.h"
#include "procfs/sysfs.h"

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
  // hblkhd is added to both sums because neither uordblks nor arena includes the mmap-served
  // blocks; the addition happens in size_t before the conversion to double.
  return AgentMemory{static_cast<double>(mi.uordblks + mi.hblkhd),
                     static_cast<double>(mi.arena + mi.hblkhd)};
}

std::size_t liveThreadCount(const procfs::ProcRoot& root) {
  std::string text;
  // A local buffer is used, so this free function needs no collector state.
  auto status = root.parse("self/status", text, procfs::kWholeFile, procfs::parseSelfStatus);
  // Both a failed read and a status without a Threads line give 1, and a reported 0 is raised to 1
  // as well.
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
  // The string is built once, on the first call, through a function-local static whose
  // initialisation the language makes thread-safe; the returned reference stays valid for the rest
  // of the program.
  static const std::string version = [] {
#if defined(__clang__)
    std::string compiler =
        fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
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

// Members initialise in declaration order, and startTime_ and startWall_ are read from monotonic_
// and wall_, so the header must keep each clock declared above its start instant. Clocks injected
// through env take precedence, and empty ones fall back to steady_clock and system_clock. A
// non-empty selfProcRoot replaces procRoot for this process's own files.
StatusCollector::StatusCollector(const CollectorEnv& env, std::string agentVersion,
                                 std::string oneTimePhrasePath, StatusFigures figures)
    : log_(*env.logger),
      series_(env.seriesBuilder()),
      monotonic_(env.monotonic ? env.monotonic
                               : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      startTime_(monotonic_()),
      agentVersion_(std::move(agentVersion)),
      oneTimePhrasePath_(std::move(oneTimePhrasePath)),
      root_(env.selfProcRoot.empty() ? env.procRoot : env.selfProcRoot),
      figures_(std::move(figures)),
      interval_(env.interval),
      loop_(env.loop),
      wall_(env.clock ? env.clock : WallClock([] { return std::chrono::system_clock::now(); })),
      startWall_(wall_()) {}

void StatusCollector::readOneTimePhrase() {
  const std::string& path = oneTimePhrasePath_;
  if (path.empty()) {
    log_.debug("One-time phrase path not configured, skipping");
    return;
  }
  // stat is called only to tell a missing file (ENOENT, logged as not found) apart from other
  // failures; nothing in st is used afterwards.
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
  // Surrounding whitespace is dropped, so a file holding only whitespace counts as empty. Every
  // early return leaves oneTimePhrase_ as it was.
  std::string_view phrase = trimSpace(text);
  if (phrase.empty()) {
    log_.debug("One-time phrase file is empty", {{"path", path}});
    return;
  }
  oneTimePhrase_ = std::string(phrase);
  log_.debug("Read one-time phrase from file", {{"path", path}});
}

MetricBatch StatusCollector::collectStatusMetrics() {
  // The difference is taken on the monotonic clock, so wall-clock jumps do not move the uptime,
  // and it is expressed as seconds in a double so fractions survive.
  const std::chrono::duration<double> uptime = monotonic_() - startTime_;
  const AgentMemory memory = readAgentMemory();

  MetricBatch batch;
  // The reservation covers only the fixed series; the delivery and process series grow the batch
  // beyond it.
  batch.reserve(6);
  batch.push_back(series_.createMetric("agent_uptime_seconds", {}, uptime.count()));
  batch.push_back(series_.createMetric("agent_status", {}, agentStatus()));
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
  // The phrase label is last in the array so that a span over the first 4 leaves it out when no
  // phrase was read. Moving it elsewhere would drop a different label instead.
  const std::size_t infoLabels = oneTimePhrase_.empty() ? 4 : 5;
  batch.push_back(series_.createMetric("agent_info", std::span(info.data(), infoLabels), 1));
  appendAgentFigures(batch);
  // The process figures and the collector outcomes are emitted only under the node naming.
  if (series_.naming() == MetricsNaming::kNode) {
    appendProcessFigures(batch);
    appendCollectorOutcomes(batch);
  }
  return batch;
}

std::optional<double> StatusCollector::bootTime() {
  // Only a success is cached, so a failed read or a missing btime line is retried on the next
  // call. The read uses the shared text_ buffer and a 1 MiB bound.
  if (bootTime_) return bootTime_;
  auto reading = root_.parse("stat", text_, 1 << 20, procfs::parseStat);
  if (reading && reading->bootTime) bootTime_ = static_cast<double>(*reading->bootTime);
  return bootTime_;
}

void StatusCollector::appendProcessFigures(MetricBatch& batch) {
  auto stat = root_.parse("self/stat", text_, procfs::kWholeFile, procfs::parseProcessStat);
  if (!stat) {
    log_.debug("Failed to read the agent's process figures", {{"error", stat.error()}});
    return;
  }
  auto add = [&](std::string_view name, double value) {
    batch.push_back(series_.createExact(name, {}, value));
  };
  add("process_cpu_seconds_total",
      static_cast<double>(stat->userTicks + stat->systemTicks) / procfs::kUserHz);
  const long page = ::sysconf(_SC_PAGESIZE);
  add("process_resident_memory_bytes",
      static_cast<double>(stat->residentPages) * static_cast<double>(page > 0 ? page : 4096));
  add("process_virtual_memory_bytes", static_cast<double>(stat->virtualBytes));
  // An unlimited bound is the largest value the kernel's type holds, as Prometheus clients
  // report it.
  auto limit = [](rlim_t v) {
    return v == RLIM_INFINITY ? 18446744073709551615.0 : static_cast<double>(v);
  };
  struct rlimit rl {};
  // Only the soft limit (rlim_cur) is reported, and a failed getrlimit leaves the series out.
  if (::getrlimit(RLIMIT_AS, &rl) == 0) add("process_virtual_memory_max_bytes", limit(rl.rlim_cur));
  // The descriptor count is the number of entries under <root>/self/fd; if the listing fails, the
  // series is omitted.
  if (auto fds = procfs::listDirectory(root_.root() + "/self/fd")) {
    add("process_open_fds", static_cast<double>(fds->size()));
  }
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) add("process_max_fds", limit(rl.rlim_cur));
  // The start time is the boot time plus the start ticks divided by the tick rate; for example, a
  // boot at 1000 s and 500 ticks at 100 per second give 1005 s. It is omitted when the boot time
  // cannot be read.
  if (auto boot = bootTime()) {
    add("process_start_time_seconds",
        *boot + static_cast<double>(stat->startTicks) / procfs::kUserHz);
  }
}

void StatusCollector::appendCollectorOutcomes(MetricBatch& batch) const {
  const AgentStats* stats = figures_.stats != nullptr ? figures_.stats : figures_.collections;
  if (stats == nullptr) return;
  // The map is copied by value and iterated as that snapshot.
  const std::map<std::string, CollectorFigures> collectors = stats->collectors();
  constexpr MetricName kDuration{.halvern = {}, .node = "scrape_collector_duration_seconds"};
  constexpr MetricName kSuccess{.halvern = {}, .node = "scrape_collector_success"};
  // Two passes put every duration series before every success series, each pass in the map's name
  // order.
  for (const auto& [name, figures] : collectors) {
    series_.add(batch, kDuration, {{"collector", name}}, figures.lastDurationSeconds);
  }
  for (const auto& [name, figures] : collectors) {
    series_.add(batch, kSuccess, {{"collector", name}}, figures.lastFailed ? 0 : 1);
  }
}

// This is not const because each call records one observation in disconnectedBefore_; calling it
// twice in one collection would shift the two-collection window.
double StatusCollector::agentStatus() {
  if (figures_.stats == nullptr) return 1;
  const AgentStats& stats = *figures_.stats;
  // A start or a reload collects before its first dial has ended: one collection without a
  // connection is no sign of cache mode yet.
  const bool disconnected = !stats.connected.load();
  // After a start, the first collection while disconnected finds disconnectedBefore_ false and
  // reports no cache mode; a second disconnected collection in a row gives 0.
  const bool cacheMode = disconnected && disconnectedBefore_;
  disconnectedBefore_ = disconnected;

  const std::int64_t lastMs = stats.lastSendSuccessMs.load();
  const std::chrono::system_clock::time_point lastSuccess =
      lastMs > 0 ? std::chrono::system_clock::time_point(std::chrono::milliseconds(lastMs))
                 : startWall_;
  // The wall clock is used because lastSendSuccessMs is an epoch time; for example, with a 10 s
  // interval, more than 30 s without a success gives 0.
  const bool silent = wall_() - lastSuccess > 3 * interval_;
  return cacheMode || silent ? 0 : 1;
}

void StatusCollector::appendAgentFigures(MetricBatch& batch) const {
  if (figures_.stats == nullptr) return;
  const AgentStats& stats = *figures_.stats;
  auto counter = [](const std::atomic<std::uint64_t>& n) { return static_cast<double>(n.load()); };

  batch.push_back(series_.createMetric("agent_sent_series_total", {}, counter(stats.sentSeries)));
  batch.push_back(series_.createMetric("agent_sent_bytes_total", {}, counter(stats.sentBytes)));
  // Name i is paired with the enum value i, so kSendFailureNames must list its names in
  // SendFailure order, just as kDropReasonNames must follow DropReason.
  for (std::size_t i = 0; i < kSendFailureNames.size(); ++i) {
    const double failures = static_cast<double>(stats.failures(static_cast<SendFailure>(i)));
    batch.push_back(series_.createMetric("agent_failed_sends_total",
                                         {{"reason", kSendFailureNames[i]}}, failures));
  }
  // Every reason always, so that a rate over any of them never starts from nothing.
  for (std::size_t i = 0; i < kDropReasonNames.size(); ++i) {
    const double dropped = static_cast<double>(stats.droppedSeries(static_cast<DropReason>(i)));
    batch.push_back(series_.createMetric("agent_dropped_series_total",
                                         {{"reason", kDropReasonNames[i]}}, dropped));
  }
  // An empty callback reports a zero CacheLevel: no series, no bytes and an oldest sample of 0.
  const CacheLevel cache = figures_.cacheLevel ? figures_.cacheLevel() : CacheLevel{};
  batch.push_back(
      series_.createMetric("agent_cache_series", {}, static_cast<double>(cache.series)));
  batch.push_back(series_.createMetric("agent_cache_bytes", {}, static_cast<double>(cache.bytes)));
  // 0 while the cache is empty.
  batch.push_back(series_.createMetric("agent_cache_oldest_sample_timestamp_seconds", {},
                                       static_cast<double>(cache.oldestSampleMs) / 1000));
  // 0 until the first confirmed send.
  batch.push_back(series_.createMetric("agent_last_send_success_timestamp_seconds", {},
                                       static_cast<double>(stats.lastSendSuccessMs.load()) / 1000));
  batch.push_back(series_.createMetric("agent_reconnects_total", {}, counter(stats.reconnects)));
  batch.push_back(series_.createMetric("agent_config_last_reload_successful", {},
                                       stats.configLastReloadSuccessful.load() ? 1 : 0));
  batch.push_back(
      series_.createMetric("agent_config_last_reload_success_timestamp_seconds", {},
                           static_cast<double>(stats.configLastReloadSuccessMs.load()) / 1000));
  // The longest the scheduler was held since the last collection: one unit of work running, or
  // a due collection waiting for one.
  if (loop_ != nullptr) {
    batch.push_back(
        series_.createMetric("agent_scheduler_longest_stall_seconds", {},
                             std::chrono::duration<double>(loop_->takeLongestStall()).count()));
  }

  const std::map<std::string, CollectorFigures> collectors = stats.collectors();
  // As in appendCollectorOutcomes, one snapshot serves both passes: all durations come first, then
  // all error counts, each in name order.
  for (const auto& [name, figures] : collectors) {
    batch.push_back(series_.createMetric("agent_collector_duration_seconds", {{"collector", name}},
                                         figures.lastDurationSeconds));
  }
  for (const auto& [name, figures] : collectors) {
    batch.push_back(series_.createMetric("agent_collector_errors_total", {{"collector", name}},
                                         static_cast<double>(figures.errors)));
  }
}

std::unique_ptr<PeriodicCollector> NewStatusCollector(const CollectorEnv& env,
                                                      std::string agentVersion,
                                                      std::string oneTimePhrasePath,
                                                      StatusFigures figures) {
  return std::make_unique<PeriodicCollector>(
      std::make_unique<StatusCollector>(env, std::move(agentVersion), std::move(oneTimePhrasePath),
                                        std::move(figures)),
      kStatusTexts, env);
}

std::unique_ptr<PeriodicCollector> buildStatusCollector(const CollectorEnv& env,
                                                        const std::string& oneTimePhrasePath,
                                                        const CollectorContext& context) {
  // An empty configured path falls back to kDefaultOneTimePhrasePath, so through this builder a
  // phrase is always looked for; only direct construction with an empty path turns the lookup off.
  const std::string phrase =
      oneTimePhrasePath.empty() ? std::string(kDefaultOneTimePhrasePath) : oneTimePhrasePath;
  return NewStatusCollector(env, context.agentVersion, phrase,
                            StatusFigures{context.stats, context.cacheLevel, context.collections});
}

}  // namespace halvern
