#include "collector/memory_collector.h"
#include "collector/registry.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace halvern {

const CollectorTexts kMemoryTexts{
    .start = "Starting memory metrics collection",
    .stop = "Stopping memory metrics collection",
    .collected = "Collected memory metrics",
    .empty = "No memory metrics collected",
    .sent = "Sent memory metrics to channel",
    .full = "Metrics channel full, dropping memory metrics",
};

namespace {

constexpr std::size_t kMaxMeminfoBytes = 1 << 20;

// A gauge is either one key's value or the difference `key - minus` of two keys.
struct Gauge {
  std::string_view metric;
  std::string_view key;
  std::string_view minus;  // empty: the plain value
};
constexpr std::array<Gauge, 11> kGauges{{
    {"memory_total_kilobytes", "MemTotal:", {}},
    {"memory_free_kilobytes", "MemFree:", {}},
    {"memory_available_kilobytes", "MemAvailable:", {}},
    {"memory_used_kilobytes", "MemTotal:", "MemAvailable:"},
    {"memory_buffers_kilobytes", "Buffers:", {}},
    {"memory_cached_kilobytes", "Cached:", {}},
    {"memory_swap_total_kilobytes", "SwapTotal:", {}},
    {"memory_swap_free_kilobytes", "SwapFree:", {}},
    {"memory_swap_cached_kilobytes", "SwapCached:", {}},
    {"memory_swap_used_kilobytes", "SwapTotal:", "SwapFree:"},
    {"memory_slab_kilobytes", "Slab:", {}},
}};

// a - b, exact on the integers. Should the kernel ever show more available than total memory,
// the result is negative rather than wrapping round to an absurd 2^64 - n kilobytes.
double difference(std::uint64_t a, std::uint64_t b) {
  return a >= b ? static_cast<double>(a - b) : -static_cast<double>(b - a);
}

}  // namespace

std::unique_ptr<MemoryCollector> MemoryCollector::create(const CollectorEnv& env) {
  auto root = procfs::ProcRoot::open(env.procRoot);
  if (!root) {
    env.logger->error("Failed to open procfs", {{"error", root.error()}});
    return nullptr;
  }
  return std::unique_ptr<MemoryCollector>(new MemoryCollector(env, *root));
}

MemoryCollector::MemoryCollector(const CollectorEnv& env, const procfs::ProcRoot& root)
    : log_(*env.logger), series_(env.seriesBuilder()), root_(root) {}

MetricBatch MemoryCollector::collectMemoryMetrics() {
  // The reading's keys point into text_, which stays untouched until the batch is built.
  auto reading = root_.parse("meminfo", text_, kMaxMeminfoBytes, procfs::parseMeminfo);
  if (!reading) {
    log_.error("Failed to get memory info from procfs", {{"error", reading.error()}});
    return {};
  }
  MetricBatch batch;
  batch.reserve(kGauges.size());
  for (const Gauge& g : kGauges) {
    auto value = reading->get(g.key);
    if (!value) continue;
    if (g.minus.empty()) {
      batch.push_back(series_.createMetric(g.metric, {}, static_cast<double>(*value)));
    } else if (auto minus = reading->get(g.minus)) {
      batch.push_back(series_.createMetric(g.metric, {}, difference(*value, *minus)));
    }
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewMemoryCollector(const CollectorEnv& env) {
  auto source = MemoryCollector::create(env);
  if (!source) return nullptr;
  return std::make_unique<PeriodicCollector>(std::move(source), kMemoryTexts, env);
}

std::unique_ptr<PeriodicCollector> buildMemoryCollector(const CollectorEnv& env, const Config&,
                                                        const CollectorContext&) {
  // Always built: its enabled key is read and consulted nowhere.
  return NewMemoryCollector(env);
}

}  // namespace halvern
