// Every new collector on the fixture tree in node naming, against what Debian's
// prometheus-node-exporter 1.5.0 sends for the same tree (--path.procfs pointed at it): the same
// names, label names, label values and values. One difference is deliberate: softnet numbers a
// CPU by the kernel's own column where the line has one (the fixture's third line is CPU 3, CPU
// 2 being offline), where that release numbers lines by position.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "collector/arp_collector.h"
#include "collector/conntrack_collector.h"
#include "collector/entropy_collector.h"
#include "collector/filefd_collector.h"
#include "collector/netstat_collector.h"
#include "collector/sockstat_collector.h"
#include "collector/softnet_collector.h"
#include "flat_series.h"
#include "series_matchers.h"

namespace halvern {
namespace {

using test::FlatSeries;
using test::TestLog;

// Every case gets a fresh environment on the default fixture tree with node naming, so names start
// with node_ instead of the prefix.
CollectorEnv nodeEnv(TestLog& log) {
  CollectorEnv env = test::testEnv(log);
  env.naming = MetricsNaming::kNode;
  env.prefix = "custom_";  // the node naming ignores it
  return env;
}

// Each case builds its collector straight from the environment and calls its collect method,
// bypassing the factory and the configuration switches. Only naming, labels and values are
// compared.
TEST(NodeExporterParity, EveryNewCollectorOnTheFixtureTree) {
  struct Case {
    const char* collector;
    std::function<MetricBatch(const CollectorEnv&)> collect;
    FlatSeries want;
  };
  // Each expected map is keyed by name plus labels, written as name{label=value,...}, with the
  // value sent for that series.
  const Case cases[] = {
      {"netstat",
       [](const CollectorEnv& env) { return NetstatCollector(env).collectNetstatMetrics(); },
       {
           {"node_netstat_Icmp6_InErrors", 2},
           {"node_netstat_Icmp6_InMsgs", 301},
           {"node_netstat_Icmp6_OutMsgs", 377},
           {"node_netstat_Icmp_InErrors", 12},
           {"node_netstat_Icmp_InMsgs", 1244},
           {"node_netstat_Icmp_OutMsgs", 1391},
           {"node_netstat_Ip6_InOctets", 92331},
           {"node_netstat_Ip6_OutOctets", 128812},
           {"node_netstat_IpExt_InOctets", 68419522711},
           {"node_netstat_IpExt_OutOctets", 23190881239},
           {"node_netstat_Ip_Forwarding", 1},
           {"node_netstat_TcpExt_ListenDrops", 9},
           {"node_netstat_TcpExt_ListenOverflows", 9},
           {"node_netstat_TcpExt_SyncookiesFailed", 0},
           {"node_netstat_TcpExt_SyncookiesRecv", 1},
           {"node_netstat_TcpExt_SyncookiesSent", 2},
           {"node_netstat_TcpExt_TCPSynRetrans", 1734},
           {"node_netstat_TcpExt_TCPTimeouts", 2203},
           {"node_netstat_Tcp_ActiveOpens", 212388},
           {"node_netstat_Tcp_CurrEstab", 37},
           {"node_netstat_Tcp_InErrs", 3},
           {"node_netstat_Tcp_InSegs", 40126540},
           {"node_netstat_Tcp_OutRsts", 15833},
           {"node_netstat_Tcp_OutSegs", 29761244},
           {"node_netstat_Tcp_PassiveOpens", 98721},
           {"node_netstat_Tcp_RetransSegs", 20114},
           {"node_netstat_Udp6_InDatagrams", 509},
           {"node_netstat_Udp6_InErrors", 1},
           {"node_netstat_Udp6_NoPorts", 3},
           {"node_netstat_Udp6_OutDatagrams", 667},
           {"node_netstat_Udp6_RcvbufErrors", 1},
           {"node_netstat_Udp6_SndbufErrors", 0},
           {"node_netstat_UdpLite6_InErrors", 0},
           {"node_netstat_UdpLite_InErrors", 0},
           {"node_netstat_Udp_InDatagrams", 2983312},
           {"node_netstat_Udp_InErrors", 14},
           {"node_netstat_Udp_NoPorts", 1261},
           {"node_netstat_Udp_OutDatagrams", 2991408},
           {"node_netstat_Udp_RcvbufErrors", 14},
           {"node_netstat_Udp_SndbufErrors", 0},
           {"node_udp_queues{queue=rx,ip=v4}", 199168},
           {"node_udp_queues{queue=tx,ip=v4}", 1024},
           {"node_udp_queues{queue=rx,ip=v6}", 256},
           {"node_udp_queues{queue=tx,ip=v6}", 512},
       }},
      {"sockstat",
       [](const CollectorEnv& env) {
         // The page size is fixed at 4096. TCP mem 22 pages gives 90112 bytes and UDP mem 6 pages
         // gives 24576, the _bytes values below.
         return SockstatCollector(env, 4096).collectSockstatMetrics();
       },
       {
           {"node_sockstat_FRAG6_inuse", 0},
           {"node_sockstat_FRAG6_memory", 0},
           {"node_sockstat_FRAG_inuse", 0},
           {"node_sockstat_FRAG_memory", 0},
           {"node_sockstat_RAW6_inuse", 1},
           {"node_sockstat_RAW_inuse", 1},
           {"node_sockstat_TCP6_inuse", 12},
           {"node_sockstat_TCP_alloc", 41},
           {"node_sockstat_TCP_inuse", 37},
           {"node_sockstat_TCP_mem", 22},
           {"node_sockstat_TCP_mem_bytes", 90112},
           {"node_sockstat_TCP_orphan", 1},
           {"node_sockstat_TCP_tw", 4},
           {"node_sockstat_UDP6_inuse", 4},
           {"node_sockstat_UDPLITE6_inuse", 0},
           {"node_sockstat_UDPLITE_inuse", 0},
           {"node_sockstat_UDP_inuse", 9},
           {"node_sockstat_UDP_mem", 6},
           {"node_sockstat_UDP_mem_bytes", 24576},
           {"node_sockstat_sockets_used", 229},
       }},
      {"softnet",
       [](const CollectorEnv& env) { return SoftnetCollector(env).collectSoftnetMetrics(); },
       {
           {"node_softnet_dropped_total{cpu=0}", 0},
           {"node_softnet_dropped_total{cpu=1}", 3},
           {"node_softnet_dropped_total{cpu=3}", 17},
           {"node_softnet_processed_total{cpu=0}", 19375041},
           {"node_softnet_processed_total{cpu=1}", 12046574},
           {"node_softnet_processed_total{cpu=3}", 4294967294},
           {"node_softnet_times_squeezed_total{cpu=0}", 47},
           {"node_softnet_times_squeezed_total{cpu=1}", 25},
           {"node_softnet_times_squeezed_total{cpu=3}", 0},
       }},
      {"conntrack",
       [](const CollectorEnv& env) { return ConntrackCollector(env).collectConntrackMetrics(); },
       {
           {"node_nf_conntrack_entries", 262},
           {"node_nf_conntrack_entries_limit", 262144},
           {"node_nf_conntrack_stat_drop", 2},
           {"node_nf_conntrack_stat_early_drop", 0},
           {"node_nf_conntrack_stat_found", 0},
           {"node_nf_conntrack_stat_ignore", 120701},
           {"node_nf_conntrack_stat_insert", 0},
           {"node_nf_conntrack_stat_insert_failed", 1},
           {"node_nf_conntrack_stat_invalid", 33},
           {"node_nf_conntrack_stat_search_restart", 21},
       }},
      {"arp",
       [](const CollectorEnv& env) { return ArpCollector(env).collectArpMetrics(); },
       {
           {"node_arp_entries{device=docker0}", 1},
           {"node_arp_entries{device=eth0}", 3},
       }},
      {"filefd",
       [](const CollectorEnv& env) { return FilefdCollector(env).collectFilefdMetrics(); },
       {
           {"node_filefd_allocated", 6144},
           {"node_filefd_maximum", 9223372036854775807.0},
       }},
      {"entropy",
       [](const CollectorEnv& env) { return EntropyCollector(env).collectEntropyMetrics(); },
       {
           {"node_entropy_available_bits", 256},
           {"node_entropy_pool_size_bits", 256},
       }},
  };
  // Each case gets a fresh log, so the empty-log check below covers that collector alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collector);
    TestLog log;
    // Because the expectation is keyed by series rather than by position, the order in which a
    // collector emits its series does not matter here. Softnet's 4294967294 is 2^32 − 2, which a
    // signed 32-bit read would turn into −2.
    EXPECT_EQ(test::flatSeries(c.collect(nodeEnv(log))), c.want);
    // On this tree every collector must log nothing, not even at debug level. Any skipped or
    // unreadable file fails the test.
    EXPECT_TRUE(log.sink.entries().empty());
  }
}

}  // namespace
}  // namespace halvern
