// The connection tracker's table: entries in use and the limit, from
// <proc>/sys/net/netfilter/nf_conntrack_count and nf_conntrack_max, and its event counters from
// <proc>/net/stat/nf_conntrack.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "collector/periodic_collector.h"
#include "collector/series_builder.h"
#include "common/logger.h"
#include "procfs/proc_root.h"

namespace halvern {

extern const CollectorTexts kConntrackTexts;

class ConntrackCollector final : public MetricSource {
 public:
  explicit ConntrackCollector(const CollectorEnv& env);

  // Nothing (after a debug line) while the kernel has no connection tracker: its files are
  // absent until the module is loaded.
  std::optional<MetricBatch> collect() override;

  // nf_conntrack_entries and nf_conntrack_entries_limit, then nf_conntrack_stat_{found,invalid,
  // ignore,insert,insert_failed,drop,early_drop,search_restart} (summed over the CPUs) for each
  // column the statistics file has (none where that file is absent). A file that fails otherwise is
  // logged ("Failed to get conntrack statistics", with the fields `file` and `error`) and leaves
  // its series out.
  MetricBatch collectConntrackMetrics();

 private:
  Logger& log_;
  SeriesBuilder series_;
  const procfs::ProcRoot root_;
  std::string text_;  // reused read buffer
  bool absent_ = false;
};

// The conntrack collector in its loop, or nullptr (after an info line saying why) when the
// kernel has no connection tracker at the start.
std::unique_ptr<PeriodicCollector> NewConntrackCollector(const CollectorEnv& env);

}  // namespace halvern
