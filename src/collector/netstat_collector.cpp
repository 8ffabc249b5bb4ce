/*
 * Reads the kernel's network statistics under the proc root and turns them into series. Each of
 * the netstat, snmp and snmp6 files is read into the reused `text_` buffer and parsed. Statistics
 * whose "protocol_name" key matches `kNetstatFields` become `netstat_<key>` series. Next, the udp
 * and udp6 socket tables are summed into `udp_queues` tx and rx series labelled by IP version. A
 * file that cannot be read or parsed is logged and skipped without stopping the other files. The
 * collector runs inside a `PeriodicCollector` and is built only when the configuration enables it.
 */
#include "collector/netstat_collector.h"

#include <re2/re2.h>

#include <array>
#include <string_view>

#include "collector/registry.h"
#include "procfs/net_udp.h"
#include "procfs/snmp.h"

namespace halvern {

const CollectorTexts kNetstatTexts{
    .start = "Starting netstat metrics collection",
    .stop = "Stopping netstat metrics collection",
    .collected = "Collected netstat metrics",
    .empty = "No netstat metrics collected",
    .sent = "Sent netstat metrics to channel",
    .full = "Metrics channel full, dropping netstat metrics",
};

// The key must match as a whole. "TcpExt_ListenDrops" and "Udp6_NoPorts" pass, while
// "Udp_InCsumErrors" fails, because only "_InErrors" or "_InErrs" at the end qualifies.
const char* const kNetstatFields =
    "^(.*_(InErrors|InErrs)|Ip_Forwarding|Ip(6|Ext)_(InOctets|OutOctets)|Icmp6?_(InMsgs|OutMsgs)|"
    "TcpExt_(Listen.*|Syncookies.*|TCPSynRetrans|TCPTimeouts)|Tcp_(ActiveOpens|InSegs|OutSegs|"
    "OutRsts|PassiveOpens|RetransSegs|CurrEstab)|Udp6?_(InDatagrams|OutDatagrams|NoPorts|"
    "RcvbufErrors|SndbufErrors))$";

namespace {

// The statistics files are a few kilobytes.
constexpr std::size_t kMaxStatisticsBytes = 1 << 20;
// A socket line is 128 bytes (udp) or 168 (udp6): room for some 200,000 sockets. A larger
// table is refused rather than summed in part.
constexpr std::size_t kMaxSocketTableBytes = 32 << 20;

using Parser = Result<procfs::NetStatistics> (*)(std::string_view);
struct StatisticsFile {
  std::string_view name;
  Parser parse;
  bool mayBeAbsent;  // absent on a kernel without IPv6
};
constexpr std::array<StatisticsFile, 3> kStatisticsFiles{{
    {"net/netstat", procfs::parseNetstat, false},
    {"net/snmp", procfs::parseSnmp, false},
    {"net/snmp6", procfs::parseSnmp6, true},
}};

const MetricName kUdpQueues = MetricName::both("udp_queues");

// Some 400 statistics on a current kernel.
constexpr std::size_t kMaxRememberedFields = 4096;

}  // namespace

NetstatCollector::NetstatCollector(const CollectorEnv& env)
    : log_(*env.logger),
      series_(env.seriesBuilder()),
      root_(env.procRoot),
      fields_(std::make_unique<re2::RE2>(kNetstatFields)) {}

NetstatCollector::~NetstatCollector() = default;

MetricBatch NetstatCollector::collectNetstatMetrics() {
  MetricBatch batch;
  batch.reserve(64);
  for (const StatisticsFile& file : kStatisticsFiles) {
    if (procfs::ReadError err = root_.read(file.name, text_, kMaxStatisticsBytes)) {
      // A missing file that may be absent is skipped silently. Any other read failure, even on
      // that file, is logged.
      if (!(file.mayBeAbsent && err.isOpenFailure())) {
        log_.error("Failed to get netstat", {{"file", file.name}, {"error", err}});
      }
      continue;
    }
    auto stats = file.parse(text_);
    if (!stats) {
      log_.error("Failed to get netstat", {{"file", file.name}, {"error", stats.error()}});
      continue;
    }
    addStatistics(batch, *stats);
  }
  addUdpQueues(batch, "net/udp", "v4");
  addUdpQueues(batch, "net/udp6", "v6");
  return batch;
}

void NetstatCollector::addStatistics(MetricBatch& batch, const procfs::NetStatistics& stats) {
  for (const procfs::NetStatistic& s : stats) {
    key_.assign(s.protocol).append("_").append(s.name);
    // `kept_` caches each key's verdict, so the regex runs once per statistic name rather than on
    // every collection.
    auto it = kept_.find(key_);
    if (it == kept_.end()) {
      // A file that names ever new statistics cannot grow the table without bound.
      if (kept_.size() >= kMaxRememberedFields) kept_.clear();
      it = kept_.emplace(key_, re2::RE2::FullMatch(key_, *fields_)).first;
    }
    if (!it->second) continue;
    stem_.assign("netstat_").append(key_);
    series_.add(batch, MetricName::both(stem_), {}, s.value);
  }
}

void NetstatCollector::addUdpQueues(MetricBatch& batch, std::string_view file,
                                    std::string_view ip) {
  // Reading one byte past the limit lets a table of exactly `kMaxSocketTableBytes` pass. A larger
  // table comes back with more than the limit and is refused below instead of silently cut short.
  // A failure to open the file is not logged.
  if (procfs::ReadError err = root_.read(file, text_, kMaxSocketTableBytes + 1)) {
    if (!err.isOpenFailure()) log_.error("Failed to get netstat", {{"file", file}, {"error", err}});
    return;
  }
  if (text_.size() > kMaxSocketTableBytes) {
    log_.error(
        "Failed to get netstat",
        {{"file", file},
         {"error", "socket table larger than " + std::to_string(kMaxSocketTableBytes) + " bytes"}});
    return;
  }
  auto queues = procfs::parseNetUdp(text_);
  if (!queues) {
    log_.error("Failed to get netstat", {{"file", file}, {"error", queues.error()}});
    return;
  }
  // Each table yields two series, tx and rx, told apart from the other file's by the `ip` label.
  series_.add(batch, kUdpQueues, {{"queue", "tx"}, {"ip", ip}},
              static_cast<double>(queues->txBytes));
  series_.add(batch, kUdpQueues, {{"queue", "rx"}, {"ip", ip}},
              static_cast<double>(queues->rxBytes));
}

std::unique_ptr<PeriodicCollector> NewNetstatCollector(const CollectorEnv& env) {
  return std::make_unique<PeriodicCollector>(std::make_unique<NetstatCollector>(env), kNetstatTexts,
                                             env);
}

std::unique_ptr<PeriodicCollector> buildNetstatCollector(const CollectorEnv& env,
                                                         const NetstatConfig& config) {
  // A disabled collector yields null, and the caller must expect it.
  if (!config.Enabled) {
    env.logger->warn("Netstat collector is disabled in configuration");
    return nullptr;
  }
  return NewNetstatCollector(env);
}

}  // namespace halvern
