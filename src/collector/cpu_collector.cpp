/*
 * Parses /proc/stat on each collection, merges the per-CPU figures into the cpuStats_ map and
 * emits cpu_seconds_total for eight modes and cpu_guest_seconds_total for two guest modes for
 * every CPU seen so far, then each activity counter present, then thermal throttle counts when the
 * sysfs directory existed at construction. CPUCollector's constructor is private, so
 * NewCPUMetricSource, which first opens the proc root, is the only way to build one;
 * NewCPUCollector wraps it in a PeriodicCollector and buildCPUCollector always calls that.
 */
#include "collector/cpu_collector.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "collector/registry.h"
#include "procfs/thermal_throttle.h"

namespace halvern {

const CollectorTexts kCPUTexts{
    .start = "Starting CPU metrics collection",
    .stop = "Stopping CPU metrics collection",
    .collected = "Collected CPU metrics",
    .empty = "No CPU metrics collected",
    .sent = "Sent CPU metrics to channel",
    .full = "Metrics channel full, dropping CPU metrics",
};

// Built once during static initialisation; {:f} prints the threshold with six decimals, so the
// text reads "3.000000 seconds".
const std::string kCPUHotplugMessage = fmt::format(
    "CPU Idle counter jumped backwards more than {:f} seconds, possible hotplug event, "
    "resetting CPU stats",
    kCPUHotplugThreshold);

namespace {

// A file far larger than this is not a /proc/stat the collector can use.
constexpr std::size_t kMaxStatBytes = 1 << 20;

// Pairs a mode label with the index of its field in a CPUStat.
struct Mode {
  std::string_view name;
  procfs::CPUField field;
};
constexpr MetricName kCPUSeconds = MetricName::both("cpu_seconds_total");
constexpr MetricName kGuestSeconds = MetricName::both("cpu_guest_seconds_total");

// Time in guests is counted in "user" and "nice" as well: the guest series shows the share.
constexpr std::array<Mode, 2> kGuestModes{{
    {"user", procfs::kGuest},
    {"nice", procfs::kGuestNice},
}};

// A pointer to one optional counter of the reading; the series is added only when that line was
// present in the file.
struct Counter {
  MetricName metric;
  std::optional<std::uint64_t> procfs::StatReading::*field;
};
// Boot time is the system collector's: it belongs with the other host facts.
constexpr std::array<Counter, 5> kCounters{{
    {MetricName::both("context_switches_total"), &procfs::StatReading::contextSwitches},
    {MetricName::both("intr_total"), &procfs::StatReading::interrupts},
    {MetricName::both("forks_total"), &procfs::StatReading::forks},
    {MetricName::both("procs_running"), &procfs::StatReading::procsRunning},
    {MetricName::both("procs_blocked"), &procfs::StatReading::procsBlocked},
}};

constexpr std::array<Mode, 8> kModes{{
    {"user", procfs::kUser},
    {"nice", procfs::kNice},
    {"system", procfs::kSystem},
    {"idle", procfs::kIdle},
    {"iowait", procfs::kIowait},
    {"irq", procfs::kIrq},
    {"softirq", procfs::kSoftirq},
    {"steal", procfs::kSteal},
}};

}  // namespace

std::unique_ptr<CPUCollector> NewCPUMetricSource(const CollectorEnv& env) {
  // Fails when the proc root cannot be examined or is not a directory; the error is logged and no
  // collector is made.
  auto root = procfs::ProcRoot::open(env.procRoot);
  if (!root) {
    env.logger->error("Failed to open procfs", {{"error", root.error()}});
    return nullptr;
  }
  return std::unique_ptr<CPUCollector>(new CPUCollector(env, *root));
}

CPUCollector::CPUCollector(const CollectorEnv& env, const procfs::ProcRoot& root)
    : log_(*env.logger),
      series_(env.seriesBuilder()),
      root_(root),
      sys_(env.sysRoot),
      throttles_([&env] {
        // The error_code overload keeps a missing or unreadable sysfs from throwing; any error
        // counts as no throttle counters, and only cpu0's directory is checked.
        std::error_code ec;
        return std::filesystem::is_directory(
            env.sysRoot + "/devices/system/cpu/cpu0/thermal_throttle", ec);
      }()) {}

MetricBatch CPUCollector::collectCPUStatMetrics() {
  auto reading = root_.parse("stat", text_, kMaxStatBytes, procfs::parseStat);
  if (!reading) {
    log_.error("Failed to get CPU stats", {{"error", reading.error()}});
    return {};
  }
  // Merged before building the batch, so a CPU absent from this reading is still reported with its
  // last figures.
  updateCPUStats(reading->cpus);

  MetricBatch batch;
  // With 4 CPUs this reserves 4 * (8 + 2) + 5 = 45 entries; throttle series are not counted.
  batch.reserve(cpuStats_.size() * (kModes.size() + kGuestModes.size()) + kCounters.size());
  // The map is ordered by CPU number, so all CPU mode series come in ascending CPU order before
  // any guest series.
  for (const auto& [cpu, stat] : cpuStats_) {
    const std::string number = std::to_string(cpu);
    for (const Mode& mode : kModes) {
      series_.add(batch, kCPUSeconds, {{"cpu", number}, {"mode", mode.name}}, stat[mode.field]);
    }
  }
  for (const auto& [cpu, stat] : cpuStats_) {
    const std::string number = std::to_string(cpu);
    for (const Mode& mode : kGuestModes) {
      series_.add(batch, kGuestSeconds, {{"cpu", number}, {"mode", mode.name}}, stat[mode.field]);
    }
  }
  for (const Counter& c : kCounters) {
    const std::optional<std::uint64_t>& value = (*reading).*c.field;
    if (value) series_.add(batch, c.metric, {}, static_cast<double>(*value));
  }
  // Decided once in the constructor; a host whose counters appear later is never read.
  if (throttles_) addThrottles(batch);
  return batch;
}

void CPUCollector::addThrottles(MetricBatch& batch) {
  const procfs::ThermalThrottles throttles = procfs::readThermalThrottles(sys_, sysText_);
  for (const auto& [package, count] : throttles.packages) {
    series_.add(batch, MetricName::both("cpu_package_throttles_total"),
                {{"package", std::to_string(package)}}, static_cast<double>(count));
  }
  for (const auto& [id, count] : throttles.cores) {
    series_.add(batch, MetricName::both("cpu_core_throttles_total"),
                {{"core", std::to_string(id.second)}, {"package", std::to_string(id.first)}},
                static_cast<double>(count));
  }
}

void CPUCollector::updateCPUStats(
    const std::vector<std::pair<std::int64_t, procfs::CPUStat>>& reading) {
  for (const auto& [cpu, stat] : reading) {
    // A CPU's first reading is stored as is; the backward-idle check needs an earlier value.
    auto [it, fresh] = cpuStats_.try_emplace(cpu, stat);
    if (fresh) continue;
    // With a stored idle of 100.0 and a new one of 96.5, 96.5 < 97.0 logs the message; 97.5 would
    // not. Either way the new figures replace the old ones.
    if (stat[procfs::kIdle] < it->second[procfs::kIdle] - kCPUHotplugThreshold) {
      log_.debug(kCPUHotplugMessage);
    }
    // Counters are reported as read, also when they went backwards.
    it->second = stat;
  }
}

std::unique_ptr<PeriodicCollector> NewCPUCollector(const CollectorEnv& env) {
  auto source = NewCPUMetricSource(env);
  // nullptr from the source, already logged there, passes through unchanged.
  if (!source) return nullptr;
  return std::make_unique<PeriodicCollector>(std::move(source), kCPUTexts, env);
}

std::unique_ptr<PeriodicCollector> buildCPUCollector(const CollectorEnv& env, const CPUConfig&) {
  // Always built: its enabled key is read and consulted nowhere.
  return NewCPUCollector(env);
}

}  // namespace halvern
