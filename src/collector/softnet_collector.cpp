/*
 * Reads net/softnet_stat under the proc root in one parse per cycle and turns each CPU row into
 * three counters, each labelled with the CPU number. A read or parse failure logs one error and
 * yields an empty batch for that cycle. buildSoftnetCollector returns null, after a warning, when
 * the configuration switches the collector off.
 */
#include "collector/softnet_collector.h"

#include <string>

#include "collector/registry.h"
#include "procfs/softnet.h"

namespace halvern {

const CollectorTexts kSoftnetTexts{
    .start = "Starting softnet metrics collection",
    .stop = "Stopping softnet metrics collection",
    .collected = "Collected softnet metrics",
    .empty = "No softnet metrics collected",
    .sent = "Sent softnet metrics to channel",
    .full = "Metrics channel full, dropping softnet metrics",
};

namespace {

// A line of 15 columns per CPU: some 135 bytes.
constexpr std::size_t kMaxSoftnetBytes = 4 << 20;

// The same stem in both namings, so add never drops these series.
const MetricName kProcessed = MetricName::both("softnet_processed_total");
const MetricName kDropped = MetricName::both("softnet_dropped_total");
const MetricName kTimesSqueezed = MetricName::both("softnet_times_squeezed_total");

}  // namespace

SoftnetCollector::SoftnetCollector(const CollectorEnv& env)
    : log_(*env.logger), series_(env.seriesBuilder()), root_(env.procRoot) {}

MetricBatch SoftnetCollector::collectSoftnetMetrics() {
  // Reads at most kMaxSoftnetBytes (4 MiB, room for roughly 31,000 CPUs at some 135 bytes a line)
  // into text_ and hands the text to parseSoftnet.
  auto cpus = root_.parse("net/softnet_stat", text_, kMaxSoftnetBytes, procfs::parseSoftnet);
  if (!cpus) {
    log_.error("Failed to get softnet statistics", {{"error", cpus.error()}});
    return {};
  }
  MetricBatch batch;
  // Exactly three series per CPU, so the batch does not reallocate.
  batch.reserve(cpus->size() * 3);
  for (const procfs::SoftnetCpu& c : *cpus) {
    // The label is the CPU number the parser reported for the row.
    const std::string cpu = std::to_string(c.cpu);
    series_.add(batch, kProcessed, {{"cpu", cpu}}, c.processed);
    series_.add(batch, kDropped, {{"cpu", cpu}}, c.dropped);
    series_.add(batch, kTimesSqueezed, {{"cpu", cpu}}, c.timeSqueezed);
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewSoftnetCollector(const CollectorEnv& env) {
  return std::make_unique<PeriodicCollector>(std::make_unique<SoftnetCollector>(env), kSoftnetTexts,
                                             env);
}

std::unique_ptr<PeriodicCollector> buildSoftnetCollector(const CollectorEnv& env,
                                                         const SoftnetConfig& config) {
  if (!config.Enabled) {
    env.logger->warn("Softnet collector is disabled in configuration");
    return nullptr;
  }
  return NewSoftnetCollector(env);
}

}  // namespace halvern
