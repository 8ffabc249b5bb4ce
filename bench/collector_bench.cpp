// One collection of each collector, on the committed fixture tree, on this machine's /proc, and
// on generated trees of growing size (many CPUs, interfaces, mounts) to show that the cost per
// item stays flat. Each benchmark checks its first collection, so a broken path (an empty batch,
// a logged failure) is reported as an error instead of as a fast figure.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>

#include "bench_support.h"
#include "collector/arp_collector.h"
#include "collector/conntrack_collector.h"
#include "collector/cpu_collector.h"
#include "collector/device_filter.h"
#include "collector/disk_collector.h"
#include "collector/entropy_collector.h"
#include "collector/filefd_collector.h"
#include "collector/filesystem_collector.h"
#include "collector/memory_collector.h"
#include "collector/netstat_collector.h"
#include "collector/network_collector.h"
#include "collector/pressure_collector.h"
#include "collector/sockstat_collector.h"
#include "collector/softnet_collector.h"
#include "collector/status_collector.h"
#include "collector/system_collector.h"
#include "collector/timex_collector.h"
#include "collector/vmstat_collector.h"
#include "config/config.h"

namespace halvern::bench {
namespace {

const std::string kFixtureProc = std::string(HALVERN_FIXTURES) + "/proc";
const std::string kLiveProc = "/proc";

CollectorEnv envFor(Logger& log, const std::string& procRoot) {
  CollectorEnv env;
  env.logger = &log;
  env.hostname = "bench-host";
  env.procRoot = procRoot;
  return env;
}

// Answers at once, like a healthy local file system of 1000 blocks of 4 KiB.
int instantStatfs(const char*, struct statfs* out) {
  *out = {};
  out->f_bsize = 4096;
  out->f_blocks = 1000;
  out->f_bfree = 250;
  out->f_bavail = 200;
  return 0;
}

// Reports series/s and, when `perItem` is given, the time per CPU, interface or mount.
void report(benchmark::State& state, std::size_t series, const char* perItem, std::size_t items) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * series));
  state.counters["series"] = static_cast<double>(series);
  if (perItem != nullptr) {
    state.counters[perItem] = benchmark::Counter(
        static_cast<double>(items),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetComplexityN(static_cast<std::int64_t>(items));
  }
}

// Runs `collect` until the benchmark is done; refuses a first collection that yields fewer than
// `minSeries` series or logs a warning.
void runCollection(benchmark::State& state, QuietLog& log,
                   const std::function<std::size_t()>& collect, std::size_t minSeries,
                   const char* perItem = nullptr, std::size_t items = 0) {
  const std::size_t first = collect();
  if (first < minSeries || log.sink.problems() > 0) {
    const std::string why = log.sink.problems() > 0
                                ? log.sink.firstProblem()
                                : "first collection yielded " + std::to_string(first) + " series";
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(collect());
  report(state, first, perItem, items);
}

// A MetricSource's collect() as the loop calls it, batch handed back and dropped.
std::function<std::size_t()> collectOf(MetricSource& source) {
  return [&source] {
    auto batch = source.collect();
    return batch ? batch->size() : 0;
  };
}

// Takes each batch a collector hands on, remembers its size and drops it.
class CountingSink final : public BatchSink {
 public:
  bool offer(MetricBatch& batch) override {
    last = batch.size();
    batch.clear();
    return true;
  }
  std::size_t last = 0;
};

// One filesystem collection through the loop's own step and its hand-off.
std::function<std::size_t()> collectFilesystem(FilesystemCollector& collector) {
  auto sink = std::make_shared<CountingSink>();
  collector.setSink(sink.get());
  return [&collector, sink] {
    sink->last = 0;
    collector.collectAndSend();
    return sink->last;
  };
}

void BM_CPU(benchmark::State& state, const std::string& root) {
  QuietLog log;
  auto source = NewCPUMetricSource(envFor(log.logger, root));
  if (!source) return state.SkipWithError("CPU collector not built");
  runCollection(state, log, collectOf(*source), 8);
}

void BM_Memory(benchmark::State& state, const std::string& root) {
  QuietLog log;
  auto source = NewMemoryMetricSource(envFor(log.logger, root));
  if (!source) return state.SkipWithError("memory collector not built");
  runCollection(state, log, collectOf(*source), 11);
}

void BM_Network(benchmark::State& state, const std::string& root) {
  QuietLog log;
  NetworkCollector source(envFor(log.logger, root));
  runCollection(state, log, collectOf(source), 8);
}

void BM_System(benchmark::State& state, const std::string& root) {
  QuietLog log;
  SystemCollector source(envFor(log.logger, root));
  runCollection(state, log, collectOf(source), 6);
}

void BM_Disk(benchmark::State& state, const std::string& root) {
  QuietLog log;
  auto filter = NewDeviceFilter(kDefaultDeviceExclude, "");
  if (!filter) return state.SkipWithError(filter.error().text().c_str());
  DiskCollector source(envFor(log.logger, root), std::move(*filter));
  runCollection(state, log, collectOf(source), 5);
}

// The two collectors on by default besides the ones above: their cost per cycle next to the
// others'.
void BM_Pressure(benchmark::State& state, const std::string& root) {
  QuietLog log;
  PressureCollector source(envFor(log.logger, root));
  runCollection(state, log, collectOf(source), 5);
}

void BM_Vmstat(benchmark::State& state, const std::string& root) {
  QuietLog log;
  VmstatCollector source(envFor(log.logger, root));
  runCollection(state, log, collectOf(source), 5);
}

// The network and kernel-table collectors the node exporter has on by default. On a live host
// their series counts vary (no IPv6, an empty ARP table), so only one series is required there.
void BM_Netstat(benchmark::State& state, const std::string& root) {
  QuietLog log;
  NetstatCollector source(envFor(log.logger, root));
  runCollection(state, log, collectOf(source), 4);
}

void BM_Sockstat(benchmark::State& state, const std::string& root) {
  QuietLog log;
  SockstatCollector source(envFor(log.logger, root));
  runCollection(state, log, collectOf(source), 1);
}

void BM_Softnet(benchmark::State& state, const std::string& root) {
  QuietLog log;
  SoftnetCollector source(envFor(log.logger, root));
  runCollection(state, log, collectOf(source), 3);
}

void BM_Conntrack(benchmark::State& state, const std::string& root) {
  QuietLog log;
  ConntrackCollector source(envFor(log.logger, root));
  runCollection(state, log, collectOf(source), 2);
}

void BM_Arp(benchmark::State& state, const std::string& root) {
  QuietLog log;
  ArpCollector source(envFor(log.logger, root));
  runCollection(state, log, collectOf(source), 1);
}

void BM_Filefd(benchmark::State& state, const std::string& root) {
  QuietLog log;
  FilefdCollector source(envFor(log.logger, root));
  runCollection(state, log, collectOf(source), 2);
}

void BM_Entropy(benchmark::State& state, const std::string& root) {
  QuietLog log;
  EntropyCollector source(envFor(log.logger, root));
  runCollection(state, log, collectOf(source), 2);
}

// One adjtimex(2) call of this host.
void BM_Timex(benchmark::State& state) {
  QuietLog log;
  TimexCollector source(envFor(log.logger, kLiveProc));
  runCollection(state, log, collectOf(source), 17);
}

// The agent's own figures: allocator statistics and the thread count of this very process.
void BM_Status(benchmark::State& state) {
  QuietLog log;
  StatusCollector source(envFor(log.logger, kLiveProc), "v0.17.1", "");
  source.onStart();
  runCollection(state, log, collectOf(source), 6);
}

void BM_Filesystem(benchmark::State& state, const std::string& root, bool realStatfs) {
  QuietLog log;
  FilesystemOptions options;
  if (!realStatfs) options.statfs = instantStatfs;
  auto collector = NewFilesystemCollector(envFor(log.logger, root), options);
  runCollection(state, log, collectFilesystem(*collector), 3);
}

BENCHMARK_CAPTURE(BM_CPU, fixture, kFixtureProc);
BENCHMARK_CAPTURE(BM_CPU, live, kLiveProc);
BENCHMARK_CAPTURE(BM_Memory, fixture, kFixtureProc);
BENCHMARK_CAPTURE(BM_Memory, live, kLiveProc);
BENCHMARK_CAPTURE(BM_Network, fixture, kFixtureProc);
BENCHMARK_CAPTURE(BM_Network, live, kLiveProc);
BENCHMARK_CAPTURE(BM_System, fixture, kFixtureProc);
BENCHMARK_CAPTURE(BM_System, live, kLiveProc);
BENCHMARK_CAPTURE(BM_Disk, fixture, kFixtureProc);
BENCHMARK_CAPTURE(BM_Disk, live, kLiveProc);
BENCHMARK_CAPTURE(BM_Pressure, fixture, kFixtureProc);
BENCHMARK_CAPTURE(BM_Pressure, live, kLiveProc);
BENCHMARK_CAPTURE(BM_Vmstat, fixture, kFixtureProc);
BENCHMARK_CAPTURE(BM_Vmstat, live, kLiveProc);
BENCHMARK_CAPTURE(BM_Netstat, fixture, kFixtureProc);
BENCHMARK_CAPTURE(BM_Netstat, live, kLiveProc);
BENCHMARK_CAPTURE(BM_Sockstat, fixture, kFixtureProc);
BENCHMARK_CAPTURE(BM_Sockstat, live, kLiveProc);
BENCHMARK_CAPTURE(BM_Softnet, fixture, kFixtureProc);
BENCHMARK_CAPTURE(BM_Softnet, live, kLiveProc);
BENCHMARK_CAPTURE(BM_Conntrack, fixture, kFixtureProc);
BENCHMARK_CAPTURE(BM_Conntrack, live, kLiveProc);
BENCHMARK_CAPTURE(BM_Arp, fixture, kFixtureProc);
BENCHMARK_CAPTURE(BM_Arp, live, kLiveProc);
BENCHMARK_CAPTURE(BM_Filefd, fixture, kFixtureProc);
BENCHMARK_CAPTURE(BM_Filefd, live, kLiveProc);
BENCHMARK_CAPTURE(BM_Entropy, fixture, kFixtureProc);
BENCHMARK_CAPTURE(BM_Entropy, live, kLiveProc);
BENCHMARK(BM_Timex);
BENCHMARK(BM_Status);
// Real time: the statfs calls run on the prober's threads, not on the benchmark's.
BENCHMARK_CAPTURE(BM_Filesystem, fixture_injected_statfs, kFixtureProc, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Filesystem, live, kLiveProc, true)->UseRealTime();

// Generated trees: the argument is the number of CPUs, interfaces or mounts.

void BM_CPU_Synthetic(benchmark::State& state) {
  const auto cpus = static_cast<std::size_t>(state.range(0));
  ScratchDir root;
  root.write("stat", syntheticStat(cpus));
  QuietLog log;
  auto source = NewCPUMetricSource(envFor(log.logger, root.str()));
  if (!source) return state.SkipWithError("CPU collector not built");
  runCollection(state, log, collectOf(*source), cpus * 8, "per_cpu", cpus);
}

void BM_Network_Synthetic(benchmark::State& state) {
  const auto interfaces = static_cast<std::size_t>(state.range(0));
  ScratchDir root;
  root.write("net/dev", syntheticNetDev(interfaces));
  root.write("net/route", syntheticNetRoute(interfaces));
  QuietLog log;
  NetworkCollector source(envFor(log.logger, root.str()));
  runCollection(state, log, collectOf(source), interfaces * 8, "per_interface", interfaces);
}

void BM_Filesystem_Synthetic(benchmark::State& state) {
  const auto mounts = static_cast<std::size_t>(state.range(0));
  ScratchDir root;
  root.write("1/mountinfo", syntheticMountinfo(mounts));
  QuietLog log;
  FilesystemOptions options;
  options.statfs = instantStatfs;
  auto collector = NewFilesystemCollector(envFor(log.logger, root.str()), options);
  runCollection(state, log, collectFilesystem(*collector), mounts * 3, "per_mount", mounts);
}

BENCHMARK(BM_CPU_Synthetic)->RangeMultiplier(8)->Range(8, 512)->Complexity(benchmark::oN);
BENCHMARK(BM_Network_Synthetic)->RangeMultiplier(4)->Range(64, 4096)->Complexity(benchmark::oN);
BENCHMARK(BM_Filesystem_Synthetic)
    ->Arg(125)
    ->Arg(500)
    ->Arg(2000)
    ->Complexity(benchmark::oN)
    ->UseRealTime();

}  // namespace
}  // namespace halvern::bench
