/*
 * Reads the kernel's available entropy on every collection, and the pool size until one read of it
 * succeeds, each through ProcRoot::parse into a shared buffer; the source is wrapped in a periodic
 * collector. A failed read is logged with its file and left out of the batch, so a batch may hold
 * zero, one or two series.
 */
#include "collector/entropy_collector.h"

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

// Upper bound on the bytes read from one number file.
constexpr std::size_t kMaxNumberBytes = 4096;

constexpr std::string_view kAvailableFile = "sys/kernel/random/entropy_avail";
constexpr std::string_view kPoolSizeFile = "sys/kernel/random/poolsize";
constexpr MetricName kAvailable = MetricName::both("entropy_available_bits");
constexpr MetricName kPoolSize = MetricName::both("entropy_pool_size_bits");

}  // namespace

EntropyCollector::EntropyCollector(const CollectorEnv& env)
    : log_(*env.logger), series_(env.seriesBuilder()), root_(env.procRoot) {}

std::optional<double> EntropyCollector::readFigure(std::string_view file) {
  auto value = root_.parse(file, text_, kMaxNumberBytes, procfs::parseSysctlNumber);
  if (!value) {
    log_.error("Failed to get entropy", {{"file", file}, {"error", value.error()}});
    return std::nullopt;
  }
  // The parsed integer is returned as a double for the series value.
  return static_cast<double>(*value);
}

MetricBatch EntropyCollector::collectEntropyMetrics() {
  MetricBatch batch;
  // A batch holds at most two series.
  batch.reserve(2);
  if (auto available = readFigure(kAvailableFile)) series_.add(batch, kAvailable, {}, *available);
  // The pool's size is fixed while the kernel runs: once read, it is not read again.
  if (!poolSizeBits_) poolSizeBits_ = readFigure(kPoolSizeFile);
  if (poolSizeBits_) series_.add(batch, kPoolSize, {}, *poolSizeBits_);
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
