#include "collector/memory_collector.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "collector/registry.h"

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

// A gauge is either one key's value or the difference `key - minus` of two keys. These are the
// agent's own gauges; the node naming has none of them (its dashboards compute used memory) and
// reports every key of the file instead.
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

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool meminfoNodeStem(std::string_view key, bool kilobytes, std::string& out) {
  if (key.ends_with(':')) key.remove_suffix(1);
  out.assign("memory_");
  // "Active(anon)" -> "Active_anon": the parenthesised part joins with an underscore.
  const std::size_t open = key.find('(');
  const std::size_t close = key.rfind(')');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    out.append(key.substr(0, open)).append("_");
    out.append(key.substr(open + 1, close - open - 1)).append(key.substr(close + 1));
  } else {
    out.append(key);
  }
  if (kilobytes) out.append("_bytes");
  return key.size() > 0 && std::all_of(out.begin(), out.end(), isNameChar);
}

std::unique_ptr<MemoryCollector> NewMemoryMetricSource(const CollectorEnv& env) {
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
  batch.reserve(std::max(kGauges.size(), reading->entries.size()));
  for (const Gauge& g : kGauges) {
    const MetricName name{g.metric, {}, Unit::kKilobytes};
    auto value = reading->get(g.key);
    if (!value) continue;
    if (g.minus.empty()) {
      series_.add(batch, name, {}, static_cast<double>(*value));
    } else if (auto minus = reading->get(g.minus)) {
      series_.add(batch, name, {}, difference(*value, *minus));
    }
  }
  const auto& entries = reading->entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const procfs::MeminfoEntry& e = entries[i];
    // A key written twice is one series, with the later line's value.
    const bool later = std::any_of(entries.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                   entries.end(), [&](const auto& o) { return o.key == e.key; });
    if (later || !meminfoNodeStem(e.key, e.kilobytes, stem_)) continue;
    const MetricName name{{}, stem_, e.kilobytes ? Unit::kKilobytes : Unit::kBase};
    series_.add(batch, name, {}, static_cast<double>(e.value));
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewMemoryCollector(const CollectorEnv& env) {
  auto source = NewMemoryMetricSource(env);
  if (!source) return nullptr;
  return std::make_unique<PeriodicCollector>(std::move(source), kMemoryTexts, env);
}

std::unique_ptr<PeriodicCollector> buildMemoryCollector(const CollectorEnv& env,
                                                        const MemoryConfig&) {
  // Always built: its enabled key is read and consulted nowhere.
  return NewMemoryCollector(env);
}

}  // namespace halvern
