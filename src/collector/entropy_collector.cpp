#include "collector/entropy_collector.h"

#include <array>
#include <string_view>

#include "collector/registry.h"
#include "procfs/sysctl_number.h"

namespace halvern {

const CollectorTexts kEntropyTexts{
    .start = "Starting entropy metrics collection",
    .stop = "Stopping entropy metrics collection",
    .collected = "Collected entropy metrics",
    .empty = "No entropy metrics collected",
    .sent = "Sent entropy metrics to channel",
    .full = "Metrics channel full, dropping entropy metrics",
};

namespace {

constexpr std::size_t kMaxNumberBytes = 4096;

struct Figure {
  std::string_view file;
  MetricName metric;
};
constexpr std::array<Figure, 2> kFigures{{
    {"sys/kernel/random/entropy_avail", MetricName::both("entropy_available_bits")},
    {"sys/kernel/random/poolsize", MetricName::both("entropy_pool_size_bits")},
}};

}  // namespace

EntropyCollector::EntropyCollector(const CollectorEnv& env)
    : log_(*env.logger), series_(env.seriesBuilder()), root_(env.procRoot) {}

MetricBatch EntropyCollector::collectEntropyMetrics() {
  MetricBatch batch;
  batch.reserve(kFigures.size());
  for (const Figure& f : kFigures) {
    auto value = root_.parse(f.file, text_, kMaxNumberBytes, procfs::parseSysctlNumber);
    if (!value) {
      log_.error("Failed to get entropy", {{"file", f.file}, {"error", value.error()}});
      continue;
    }
    series_.add(batch, f.metric, {}, static_cast<double>(*value));
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewEntropyCollector(const CollectorEnv& env) {
  return std::make_unique<PeriodicCollector>(std::make_unique<EntropyCollector>(env), kEntropyTexts,
                                             env);
}

std::unique_ptr<PeriodicCollector> buildEntropyCollector(const CollectorEnv& env,
                                                         const EntropyConfig& config) {
  if (!config.Enabled) {
    env.logger->warn("Entropy collector is disabled in configuration");
    return nullptr;
  }
  return NewEntropyCollector(env);
}

}  // namespace halvern
