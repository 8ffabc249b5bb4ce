/*
 * Reads net/sockstat and then net/sockstat6 under the proc root on each cycle, parses each with
 * procfs::parseSockstat, and turns each parsed file into series. collectSockstatMetrics handles
 * read and parse failures file by file. add walks the kFigures table and builds each series name
 * in the reused stem_ buffer from the protocol and the figure's suffix. The page size is fixed at
 * construction and turns the mem figure into bytes.
 */
#include "collector/sockstat_collector.h"

#include <unistd.h>

#include <array>
#include <string_view>

#include "collector/registry.h"

namespace halvern {

const CollectorTexts kSockstatTexts{
    .start = "Starting sockstat metrics collection",
    .stop = "Stopping sockstat metrics collection",
    .collected = "Collected sockstat metrics",
    .empty = "No sockstat metrics collected",
    .sent = "Sent sockstat metrics to channel",
    .full = "Metrics channel full, dropping sockstat metrics",
};

namespace {

// Each file is a few short lines.
constexpr std::size_t kMaxSockstatBytes = 64 * 1024;

// This order is also the order of the series in the batch: the IPv4 file comes first.
constexpr std::array<std::string_view, 2> kFiles = {"net/sockstat", "net/sockstat6"};

// Pairs a name suffix with a pointer to the SockstatProtocol member that holds the figure, so one
// loop covers all six figures.
struct Figure {
  std::string_view suffix;
  std::optional<std::int64_t> procfs::SockstatProtocol::*field;
};
constexpr std::array<Figure, 6> kFigures{{
    {"_inuse", &procfs::SockstatProtocol::inuse},
    {"_orphan", &procfs::SockstatProtocol::orphan},
    {"_tw", &procfs::SockstatProtocol::tw},
    {"_alloc", &procfs::SockstatProtocol::alloc},
    {"_mem", &procfs::SockstatProtocol::mem},
    {"_memory", &procfs::SockstatProtocol::memory},
}};

}  // namespace

std::uint64_t systemPageSize() {
  const long size = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, and any non-positive answer falls back to 4096.
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

SockstatCollector::SockstatCollector(const CollectorEnv& env, std::uint64_t pageSize)
    : log_(*env.logger), series_(env.seriesBuilder()), root_(env.procRoot), pageSize_(pageSize) {}

MetricBatch SockstatCollector::collectSockstatMetrics() {
  MetricBatch batch;
  batch.reserve(24);
  for (std::string_view file : kFiles) {
    if (procfs::ReadError err = root_.read(file, text_, kMaxSockstatBytes)) {
      // A file that cannot be opened is passed over silently, while other read errors are logged.
      // Either way, the next file is still read.
      if (!err.isOpenFailure()) {
        log_.error("Failed to get sockstat", {{"file", file}, {"error", err}});
      }
      continue;
    }
    auto stat = procfs::parseSockstat(text_);
    if (!stat) {
      log_.error("Failed to get sockstat", {{"file", file}, {"error", stat.error()}});
      continue;
    }
    add(batch, *stat);
  }
  return batch;
}

void SockstatCollector::add(MetricBatch& batch, const procfs::Sockstat& stat) {
  if (stat.socketsUsed) {
    series_.add(batch, MetricName::both("sockstat_sockets_used"), {},
                static_cast<double>(*stat.socketsUsed));
  }
  for (const procfs::SockstatProtocol& p : stat.protocols) {
    for (const Figure& f : kFigures) {
      const std::optional<std::int64_t>& v = p.*f.field;
      if (!v) continue;
      // For example, protocol TCP with suffix _inuse gives sockstat_TCP_inuse. build copies the
      // name, so stem_ can be reused for the next series.
      stem_.assign("sockstat_").append(p.protocol).append(f.suffix);
      series_.add(batch, MetricName::both(stem_), {}, static_cast<double>(*v));
    }
    if (p.mem) {
      stem_.assign("sockstat_").append(p.protocol).append("_mem_bytes");
      // mem counts pages: 10 pages with a 4096-byte page give 40960 bytes. The raw page count is
      // still sent as _mem by the loop above.
      series_.add(batch, MetricName::both(stem_), {},
                  static_cast<double>(*p.mem) * static_cast<double>(pageSize_));
    }
  }
}

std::unique_ptr<PeriodicCollector> NewSockstatCollector(const CollectorEnv& env) {
  return std::make_unique<PeriodicCollector>(std::make_unique<SockstatCollector>(env),
                                             kSockstatTexts, env);
}

std::unique_ptr<PeriodicCollector> buildSockstatCollector(const CollectorEnv& env,
                                                          const SockstatConfig& config) {
  // A disabled collector logs a warning and returns null, which buildCollectors skips.
  if (!config.Enabled) {
    env.logger->warn("Sockstat collector is disabled in configuration");
    return nullptr;
  }
  return NewSockstatCollector(env);
}

}  // namespace halvern
