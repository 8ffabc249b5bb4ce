/*
 * Parses sys/fs/file-nr once per collection into allocated and maximum counts and sends them as
 * two unlabelled series, through a periodic collector that is built only when the configuration
 * enables it.
 */
#include "collector/filefd_collector.h"

#include "collector/registry.h"
#include "procfs/filefd.h"

namespace halvern {

const CollectorTexts kFilefdTexts{
    .start = "Starting filefd metrics collection",
    .stop = "Stopping filefd metrics collection",
    .collected = "Collected filefd metrics",
    .empty = "No filefd metrics collected",
    .sent = "Sent filefd metrics to channel",
    .full = "Metrics channel full, dropping filefd metrics",
};

namespace {

// Upper bound on the bytes read from file-nr.
constexpr std::size_t kMaxFileNrBytes = 4096;

const MetricName kAllocated = MetricName::both("filefd_allocated");
const MetricName kMaximum = MetricName::both("filefd_maximum");

}  // namespace

FilefdCollector::FilefdCollector(const CollectorEnv& env)
    : log_(*env.logger), series_(env.seriesBuilder()), root_(env.procRoot) {}

MetricBatch FilefdCollector::collectFilefdMetrics() {
  auto nr = root_.parse("sys/fs/file-nr", text_, kMaxFileNrBytes, procfs::parseFileNr);
  if (!nr) {
    log_.error("Failed to get file handles", {{"error", nr.error()}});
    // Both series come from one parse, so a failure drops both and returns an empty batch.
    return {};
  }
  MetricBatch batch;
  batch.reserve(2);
  // The counts become doubles for the series values.
  series_.add(batch, kAllocated, {}, static_cast<double>(nr->allocated));
  series_.add(batch, kMaximum, {}, static_cast<double>(nr->maximum));
  return batch;
}

std::unique_ptr<PeriodicCollector> NewFilefdCollector(const CollectorEnv& env) {
  return std::make_unique<PeriodicCollector>(std::make_unique<FilefdCollector>(env), kFilefdTexts,
                                             env);
}

std::unique_ptr<PeriodicCollector> buildFilefdCollector(const CollectorEnv& env,
                                                        const FilefdConfig& config) {
  // A disabled configuration logs a warning and builds no collector.
  if (!config.Enabled) {
    env.logger->warn("Filefd collector is disabled in configuration");
    return nullptr;
  }
  return NewFilefdCollector(env);
}

}  // namespace halvern
