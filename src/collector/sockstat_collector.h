// Sockets in use per protocol, and the memory the kernel holds for them, from
// <proc>/net/sockstat and net/sockstat6.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "collector/periodic_collector.h"
#include "collector/series_builder.h"
#include "common/logger.h"
#include "procfs/proc_root.h"
#include "procfs/sockstat.h"

namespace halvern {

extern const CollectorTexts kSockstatTexts;

// The size of a memory page, in which the kernel counts socket memory ("mem").
std::uint64_t systemPageSize();

// Each file is read on its own: one that fails is logged ("Failed to get sockstat", with the
// fields `file` and `error`) and leaves only its own series out; an absent file (a kernel
// without IPv6) is not logged.
class SockstatCollector final : public MetricSource {
 public:
  explicit SockstatCollector(const CollectorEnv& env, std::uint64_t pageSize = systemPageSize());

  std::optional<MetricBatch> collect() override { return collectSockstatMetrics(); }

  // sockstat_sockets_used, then per protocol in file order sockstat_<PROTOCOL>_<figure> for
  // each figure the line has (inuse, orphan, tw, alloc, mem, memory), and
  // sockstat_<PROTOCOL>_mem_bytes (mem times the page size) where it has mem.
  MetricBatch collectSockstatMetrics();

 private:
  void add(MetricBatch& batch, const procfs::Sockstat& stat);

  Logger& log_;
  SeriesBuilder series_;
  const procfs::ProcRoot root_;
  const std::uint64_t pageSize_;
  std::string text_;  // reused read buffer
  std::string stem_;  // reused series name
};

std::unique_ptr<PeriodicCollector> NewSockstatCollector(const CollectorEnv& env);

}  // namespace halvern
