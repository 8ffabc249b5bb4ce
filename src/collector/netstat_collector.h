// The kernel's protocol statistics from <proc>/net/netstat, net/snmp and net/snmp6 (the node
// exporter's default field set: TCP opens, segments, resets and retransmissions, listen queue
// overflows, SYN cookies, UDP datagrams and buffer errors, ICMP messages, IP octets and errors),
// and the bytes waiting in the UDP sockets' queues from net/udp and net/udp6.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "collector/periodic_collector.h"
#include "collector/series_builder.h"
#include "common/logger.h"
#include "procfs/netstat.h"
#include "procfs/proc_root.h"

namespace re2 {
class RE2;
}

namespace halvern {

extern const CollectorTexts kNetstatTexts;

// The statistics kept: the node exporter's default --collector.netstat.fields, matched against
// "<protocol>_<statistic>".
extern const char* const kNetstatFields;

// Every file is read on its own: one that fails is logged ("Failed to get netstat", with the
// fields `file` and `error`) and leaves only its own series out. net/snmp6, net/udp and
// net/udp6 may be absent (a kernel without IPv6): that is not logged.
class NetstatCollector final : public MetricSource {
 public:
  explicit NetstatCollector(const CollectorEnv& env);
  ~NetstatCollector() override;

  std::optional<MetricBatch> collect() override { return collectNetstatMetrics(); }

  // netstat_<protocol>_<statistic> for every kept statistic, in file order (netstat, snmp,
  // snmp6); then udp_queues{queue,ip} for tx and rx of v4 and v6.
  MetricBatch collectNetstatMetrics();

 private:
  void addStatistics(MetricBatch& batch, const procfs::NetStatistics& stats);
  void addUdpQueues(MetricBatch& batch, std::string_view file, std::string_view ip);

  Logger& log_;
  SeriesBuilder series_;
  const procfs::ProcRoot root_;
  std::unique_ptr<re2::RE2> fields_;
  // The expression's verdict per "<protocol>_<statistic>": the kernel names the same few hundred
  // statistics at every read, and a lookup costs a fraction of a match.
  std::unordered_map<std::string, bool> kept_;
  std::string text_;  // reused read buffer
  std::string key_;   // reused "<protocol>_<statistic>"
  std::string stem_;  // reused "netstat_<key>"
};

std::unique_ptr<PeriodicCollector> NewNetstatCollector(const CollectorEnv& env);

}  // namespace halvern
