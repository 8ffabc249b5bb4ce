/*
 * Reports the connection tracker's entry count and limit as gauges, read from two sysctl number
 * files, then the counters of the per-CPU statistics table. An open failure on either gauge file
 * sets absent_, which makes collect() return nullopt instead of a batch, so a host without the
 * tracker loaded sends nothing rather than a partial batch. NewConntrackCollector probes the count
 * file once before building and returns nullptr when it cannot be read; buildConntrackCollector
 * also returns nullptr when the configuration disables it.
 */
#include "collector/conntrack_collector.h"

#include <array>
#include <string_view>

#include "collector/registry.h"
#include "procfs/conntrack.h"
#include "procfs/sysctl_number.h"

namespace halvern {

const CollectorTexts kConntrackTexts{
    .start = "Starting conntrack metrics collection",
    .stop = "Stopping conntrack metrics collection",
    .collected = "Collected conntrack metrics",
    .empty = "No conntrack metrics collected",
    .sent = "Sent conntrack metrics to channel",
    .full = "Metrics channel full, dropping conntrack metrics",
};

namespace {

// Caps the reads of the two single-number sysctl files.
constexpr std::size_t kMaxNumberBytes = 4096;
// One line of some 170 bytes per CPU.
constexpr std::size_t kMaxStatBytes = 4 << 20;

constexpr std::string_view kCountFile = "sys/net/netfilter/nf_conntrack_count";
constexpr std::string_view kMaxFile = "sys/net/netfilter/nf_conntrack_max";
constexpr std::string_view kStatFile = "net/stat/nf_conntrack";

// Pairs a metric with a pointer to one optional field of the parsed statistics; the loop at the
// end reads it with .* and adds the series only when the field has a value.
struct Counter {
  MetricName metric;
  std::optional<std::uint64_t> procfs::ConntrackStat::*field;
};
constexpr std::array<Counter, 8> kCounters{{
    {MetricName::both("nf_conntrack_stat_found"), &procfs::ConntrackStat::found},
    {MetricName::both("nf_conntrack_stat_invalid"), &procfs::ConntrackStat::invalid},
    {MetricName::both("nf_conntrack_stat_ignore"), &procfs::ConntrackStat::ignore},
    {MetricName::both("nf_conntrack_stat_insert"), &procfs::ConntrackStat::insert},
    {MetricName::both("nf_conntrack_stat_insert_failed"), &procfs::ConntrackStat::insertFailed},
    {MetricName::both("nf_conntrack_stat_drop"), &procfs::ConntrackStat::drop},
    {MetricName::both("nf_conntrack_stat_early_drop"), &procfs::ConntrackStat::earlyDrop},
    {MetricName::both("nf_conntrack_stat_search_restart"), &procfs::ConntrackStat::searchRestart},
}};

}  // namespace

ConntrackCollector::ConntrackCollector(const CollectorEnv& env)
    : log_(*env.logger), series_(env.seriesBuilder()), root_(env.procRoot) {}

std::optional<MetricBatch> ConntrackCollector::collect() {
  MetricBatch batch = collectConntrackMetrics();
  // absent_ was set during this collection; whatever the batch holds is dropped.
  if (absent_) {
    log_.debug("Connection tracking not available, no conntrack metrics");
    return std::nullopt;
  }
  return batch;
}

MetricBatch ConntrackCollector::collectConntrackMetrics() {
  MetricBatch batch;
  batch.reserve(2 + kCounters.size());
  // Reset on every collection, so once the tracker's files appear the metrics come back without
  // restarting the collector.
  absent_ = false;
  struct Gauge {
    std::string_view file;
    MetricName metric;
  };
  const std::array<Gauge, 2> gauges{{
      {kCountFile, MetricName::both("nf_conntrack_entries")},
      {kMaxFile, MetricName::both("nf_conntrack_entries_limit")},
  }};
  for (const Gauge& g : gauges) {
    // An open failure on either file returns at once, even after the count was already added: with
    // the count readable and the max file missing, the whole batch is discarded via absent_. Any
    // other read error only leaves that gauge out.
    if (procfs::ReadError err = root_.read(g.file, text_, kMaxNumberBytes)) {
      if (err.isOpenFailure()) {
        absent_ = true;
        return {};
      }
      log_.error("Failed to get conntrack statistics", {{"file", g.file}, {"error", err}});
      continue;
    }
    // The text must parse as a sysctl number; a bad value is logged with the parser's error and
    // leaves only this gauge out.
    auto value = procfs::parseSysctlNumber(text_);
    if (!value) {
      log_.error("Failed to get conntrack statistics",
                 {{"file", g.file}, {"error", value.error()}});
      continue;
    }
    series_.add(batch, g.metric, {}, static_cast<double>(*value));
  }
  // A kernel built without the tracker's /proc files has the counts but not this table.
  if (procfs::ReadError err = root_.read(kStatFile, text_, kMaxStatBytes)) {
    // A missing statistics file is not logged: the batch then carries just the two gauges.
    if (!err.isOpenFailure()) {
      log_.error("Failed to get conntrack statistics", {{"file", kStatFile}, {"error", err}});
    }
    return batch;
  }
  auto stat = procfs::parseConntrackStat(text_);
  if (!stat) {
    log_.error("Failed to get conntrack statistics",
               {{"file", kStatFile}, {"error", stat.error()}});
    return batch;
  }
  for (const Counter& c : kCounters) {
    const std::optional<std::uint64_t>& v = (*stat).*c.field;
    if (v) series_.add(batch, c.metric, {}, static_cast<double>(*v));
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewConntrackCollector(const CollectorEnv& env) {
  // Uses its own proc root and buffer because no collector exists yet; any read error, not only a
  // failed open, stops the build.
  const procfs::ProcRoot root(env.procRoot);
  std::string text;
  if (procfs::ReadError err = root.read(kCountFile, text, kMaxNumberBytes)) {
    env.logger->info("Connection tracking not available, conntrack collector not started",
                     {{"error", err}});
    return nullptr;
  }
  return std::make_unique<PeriodicCollector>(std::make_unique<ConntrackCollector>(env),
                                             kConntrackTexts, env);
}

std::unique_ptr<PeriodicCollector> buildConntrackCollector(const CollectorEnv& env,
                                                           const ConntrackConfig& config) {
  if (!config.Enabled) {
    env.logger->warn("Conntrack collector is disabled in configuration");
    return nullptr;
  }
  return NewConntrackCollector(env);
}

}  // namespace halvern
