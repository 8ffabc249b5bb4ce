/*
 * Reads each CPU's frequency files under sysfs and turns them into hertz series labelled by CPU
 * number, wrapped in a periodic collector. The builder checks the configuration and the presence
 * of cpu0's cpufreq directory before any collector is made. Each collection then lists the CPU
 * directory, orders the CPU entries by number and reads up to six files per CPU through one reused
 * buffer.
 */
#include "collector/cpufreq_collector.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/registry.h"
#include "procfs/sysfs.h"

namespace halvern {

const CollectorTexts kCpufreqTexts{
    .start = "Starting cpufreq metrics collection",
    .stop = "Stopping cpufreq metrics collection",
    .collected = {},
    .empty = {},
    .sent = "Sent cpufreq metrics",
    .full = "Cpufreq metrics channel full, dropping metrics",
};

namespace {

struct FrequencyFile {
  std::string_view file;  // in kHz
  MetricName metric;
};
// Each file holds a frequency in kHz. A CPU gets one series per file that reads and parses, so a
// CPU with no cpufreq directory adds nothing to the batch.
constexpr std::array<FrequencyFile, 6> kFiles{{
    {"cpuinfo_cur_freq", MetricName::both("cpu_frequency_hertz")},
    {"cpuinfo_max_freq", MetricName::both("cpu_frequency_max_hertz")},
    {"cpuinfo_min_freq", MetricName::both("cpu_frequency_min_hertz")},
    {"scaling_cur_freq", MetricName::both("cpu_scaling_frequency_hertz")},
    {"scaling_max_freq", MetricName::both("cpu_scaling_frequency_max_hertz")},
    {"scaling_min_freq", MetricName::both("cpu_scaling_frequency_min_hertz")},
}};

}  // namespace

CpufreqCollector::CpufreqCollector(const CollectorEnv& env)
    : series_(env.seriesBuilder()),
      cpuDir_(env.sysRoot + "/devices/system/cpu"),
      sys_(env.sysRoot) {}

MetricBatch CpufreqCollector::collectCpufreqMetrics() {
  MetricBatch batch;
  auto entries = procfs::listDirectory(cpuDir_);
  if (!entries) return batch;
  // "cpu<N>" entries in number order: "cpu10" comes after "cpu9".
  std::vector<std::pair<std::int64_t, std::string>> cpus;
  for (const std::string& entry : *entries) {
    // A bare "cpu" entry is skipped here, and names such as "cpufreq" or "cpuidle" are skipped by
    // the digit check below, so only "cpu" followed by digits counts.
    if (!entry.starts_with("cpu") || entry.size() == 3) continue;
    const std::string number = entry.substr(3);
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    auto n = procfs::parseSysfsInteger(number);
    // The number is kept both as an integer, for sorting, and as its own text, for the path and
    // the label.
    if (n) cpus.emplace_back(*n, number);
  }
  // Pairs sort by the integer first: cpu0, cpu10, cpu9 come out as 0, 9, 10.
  std::sort(cpus.begin(), cpus.end());
  for (const auto& [n, number] : cpus) {
    const std::string dir = "devices/system/cpu/cpu" + number + "/cpufreq/";
    for (const FrequencyFile& f : kFiles) {
      // A file that cannot be read is skipped, as is one whose text is not an integer, and the
      // CPU's other files are still tried.
      if (sys_.read(dir + std::string(f.file), text_)) continue;
      auto khz = procfs::parseSysfsInteger(text_);
      if (!khz) continue;
      // The value goes from kHz to Hz: 2400000 becomes 2.4e9.
      series_.add(batch, f.metric, {{"cpu", number}}, static_cast<double>(*khz) * 1000);
    }
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewCpufreqCollector(const CollectorEnv& env) {
  return std::make_unique<PeriodicCollector>(std::make_unique<CpufreqCollector>(env), kCpufreqTexts,
                                             env);
}

std::unique_ptr<PeriodicCollector> buildCpufreqCollector(const CollectorEnv& env,
                                                         const CpufreqConfig& config) {
  if (!config.Enabled) {
    env.logger->warn("Cpufreq collector is disabled in configuration");
    return nullptr;
  }
  // A host without frequency scaling gets no collector, and no empty batches.
  std::error_code ec;
  // Only cpu0 is checked. The error code keeps a failed check from throwing, and such a failure
  // counts as absent.
  if (!std::filesystem::exists(env.sysRoot + "/devices/system/cpu/cpu0/cpufreq", ec)) {
    env.logger->info("No CPU frequency scaling found, cpufreq collector not started");
    return nullptr;
  }
  return NewCpufreqCollector(env);
}

}  // namespace halvern
