// The system's file handles, allocated and the limit, from <proc>/sys/fs/file-nr.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "collector/periodic_collector.h"
#include "collector/series_builder.h"
#include "common/logger.h"
#include "procfs/proc_root.h"

namespace halvern {

extern const CollectorTexts kFilefdTexts;

class FilefdCollector final : public MetricSource {
 public:
  explicit FilefdCollector(const CollectorEnv& env);

  std::optional<MetricBatch> collect() override { return collectFilefdMetrics(); }

  // filefd_allocated and filefd_maximum; empty after the error "Failed to get file handles"
  // when the file cannot be read or parsed.
  MetricBatch collectFilefdMetrics();

 private:
  Logger& log_;
  SeriesBuilder series_;
  const procfs::ProcRoot root_;
  std::string text_;  // reused read buffer
};

std::unique_ptr<PeriodicCollector> NewFilefdCollector(const CollectorEnv& env);

}  // namespace halvern
