// Entries of the IPv4 neighbour table per network device, from <proc>/net/arp.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "collector/periodic_collector.h"
#include "collector/series_builder.h"
#include "common/logger.h"
#include "procfs/proc_root.h"

namespace halvern {

extern const CollectorTexts kArpTexts;

class ArpCollector final : public MetricSource {
 public:
  explicit ArpCollector(const CollectorEnv& env);

  std::optional<MetricBatch> collect() override { return collectArpMetrics(); }

  // arp_entries{device} for every device with an entry, in the order of their first entries;
  // every entry counts, also one still being resolved. Empty after the error "Failed to get ARP
  // entries" when the table cannot be read or parsed.
  MetricBatch collectArpMetrics();

 private:
  Logger& log_;
  SeriesBuilder series_;
  const procfs::ProcRoot root_;
  std::string text_;  // reused read buffer
};

std::unique_ptr<PeriodicCollector> NewArpCollector(const CollectorEnv& env);

}  // namespace halvern
