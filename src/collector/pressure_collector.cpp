/*
 * Reads the kernel's pressure stall files for cpu, io and memory from the proc root and turns
 * their cumulative microsecond totals into seconds. The "some" total becomes the waiting series,
 * and the "full" total becomes the stalled series for io and memory. A file that fails to read or
 * parse is logged with its resource name and leaves out only its own series. The factory probes
 * the cpu file once and returns null when it is unreadable.
 */
#include "collector/pressure_collector.h"

#include <array>
#include <string_view>

#include "collector/registry.h"
#include "procfs/pressure.h"

namespace halvern {

// With non-empty collected and empty texts, a batch left empty because all three files failed is
// warned about and not sent.
const CollectorTexts kPressureTexts{
    .start = "Starting pressure metrics collection",
    .stop = "Stopping pressure metrics collection",
    .collected = "Collected pressure metrics",
    .empty = "No pressure metrics collected",
    .sent = "Sent pressure metrics to channel",
    .full = "Metrics channel full, dropping pressure metrics",
};

namespace {

// A pressure file is a few short lines.
constexpr std::size_t kMaxPressureBytes = 64 * 1024;

// "some": at least one task waited; "full": every non-idle task waited at once. The whole
// system never stalls on the CPU, so the cpu file's full line is not reported.
struct Resource {
  std::string_view name;
  std::string_view file;
  MetricName waiting;
  // std::nullopt means no full series is reported, even when the file has a full line.
  std::optional<MetricName> stalled;
};
// Array order fixes the series order in the batch: cpu, then io, then memory.
constexpr std::array<Resource, 3> kResources{{
    {"cpu", "pressure/cpu", MetricName::both("pressure_cpu_waiting_seconds_total"), std::nullopt},
    {"io", "pressure/io", MetricName::both("pressure_io_waiting_seconds_total"),
     MetricName::both("pressure_io_stalled_seconds_total")},
    {"memory", "pressure/memory", MetricName::both("pressure_memory_waiting_seconds_total"),
     MetricName::both("pressure_memory_stalled_seconds_total")},
}};

// For example, 2500000 microseconds gives 2.5 seconds.
double seconds(std::uint64_t micros) { return static_cast<double>(micros) / 1e6; }

}  // namespace

PressureCollector::PressureCollector(const CollectorEnv& env)
    : log_(*env.logger), series_(env.seriesBuilder()), root_(env.procRoot) {}

MetricBatch PressureCollector::collectPressureMetrics() {
  MetricBatch batch;
  // Holds three waiting series plus two stalled series.
  batch.reserve(5);
  for (const Resource& r : kResources) {
    auto reading = root_.parse(r.file, text_, kMaxPressureBytes, procfs::parsePressure);
    if (!reading) {
      log_.error("Failed to get pressure stall information",
                 {{"resource", r.name}, {"error", reading.error()}});
      continue;
    }
    series_.add(batch, r.waiting, {}, seconds(reading->someTotalUs));
    // Both conditions must hold: the resource reports full, and the parsed file contained a full
    // total.
    if (r.stalled && reading->fullTotalUs) {
      series_.add(batch, *r.stalled, {}, seconds(*reading->fullTotalUs));
    }
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewPressureCollector(const CollectorEnv& env) {
  const procfs::ProcRoot root(env.procRoot);
  std::string text;
  // Only the cpu file is probed. An unreadable io or memory file is found later, at each
  // collection.
  if (procfs::ReadError err = root.read(kResources[0].file, text, kMaxPressureBytes)) {
    env.logger->info("Pressure stall information not available, pressure collector not started",
                     {{"error", err}});
    return nullptr;
  }
  return std::make_unique<PeriodicCollector>(std::make_unique<PressureCollector>(env),
                                             kPressureTexts, env);
}

std::unique_ptr<PeriodicCollector> buildPressureCollector(const CollectorEnv& env,
                                                          const PressureConfig& pressure) {
  // A disabled collector is logged at warn level and yields null.
  if (!pressure.Enabled) {
    env.logger->warn("Pressure collector is disabled in configuration");
    return nullptr;
  }
  return NewPressureCollector(env);
}

}  // namespace halvern
