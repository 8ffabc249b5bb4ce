// The kernel's random pool: entropy available and the pool's size, in bits, from
// <proc>/sys/kernel/random/entropy_avail and poolsize.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector/periodic_collector.h"
#include "collector/series_builder.h"
#include "common/logger.h"
#include "procfs/proc_root.h"

namespace halvern {

extern const CollectorTexts kEntropyTexts;

class EntropyCollector final : public MetricSource {
 public:
  explicit EntropyCollector(const CollectorEnv& env);

  std::optional<MetricBatch> collect() override { return collectEntropyMetrics(); }

  // entropy_available_bits and entropy_pool_size_bits. A file that cannot be read or parsed is
  // logged ("Failed to get entropy", with the fields `file` and `error`) and leaves its series
  // out. The pool's size is read until it has been read once.
  MetricBatch collectEntropyMetrics();

 private:
  // The file's number; nullopt (logged) when it cannot be read or parsed.
  std::optional<double> readFigure(std::string_view file);

  Logger& log_;
  SeriesBuilder series_;
  const procfs::ProcRoot root_;
  std::string text_;  // reused read buffer
  std::optional<double> poolSizeBits_;
};

std::unique_ptr<PeriodicCollector> NewEntropyCollector(const CollectorEnv& env);

}  // namespace halvern
