/*
 * Checks that the netstat and sockstat collectors turn proc files into series, and that a missing
 * or malformed file drops only the series that come from it. Each case builds a temporary proc
 * tree and points a test environment at it. The environment has an empty prefix, so the flat names
 * carry no prefix. The test collects once and compares the flattened batch with the expected map.
 * failedFiles then pulls the "file" field out of the error entries for the collector's failure
 * message. This also checks which files were reported, and that an absent IPv6 file is left
 * unreported.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "collector/netstat_collector.h"
#include "collector/sockstat_collector.h"
#include "flat_series.h"
#include "series_matchers.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using test::FlatSeries;
using test::TestLog;

// The logged `file` of every entry with this message.
std::vector<std::string> failedFiles(const TestLog& log, const std::string& message) {
  // Entries are gathered in log order, so each case's expected list must follow the order in which
  // the collector logs its files.
  std::vector<std::string> out;
  for (const auto& e : log.sink.withMessage(message)) {
    EXPECT_EQ(e.level, LogLevel::Error);
    // An entry without a file field shows as "?". No expected list contains "?", so such an entry
    // fails the comparison instead of being skipped.
    out.push_back(e.field("file").value_or("?"));
  }
  return out;
}

TEST(NetstatCollector, HalvernNamingPutsThePrefixBeforeTheNodeStems) {
  TestLog log;
  NetstatCollector source(test::testEnv(log));
  MetricBatch batch = source.collectNetstatMetrics();
  // The 44 series are the 40 default netstat fields plus the four udp_queues series (tx and rx for
  // v4 and v6), the same count the parity test lists for this tree.
  EXPECT_EQ(batch.size(), 44u);
  EXPECT_EQ(test::value(test::findSeries(batch, "halvern_netstat_Tcp_CurrEstab")), 37);
  // This counter is far above 32 bits, so the value must be carried through without a 32-bit
  // truncation.
  EXPECT_EQ(test::value(test::findSeries(batch, "halvern_netstat_IpExt_InOctets")), 68419522711.0);
  const TimeSeries* rx =
      test::findSeries(batch, "halvern_udp_queues", {{"queue", "rx"}, {"ip", "v4"}});
  EXPECT_EQ(test::value(rx), 199168);
  // The null guard lets a missing series fail only the value check above, instead of dereferencing
  // null here.
  if (rx != nullptr) test::expectShape(*rx, {"queue", "ip"});
  // Statistics outside the default field set are not sent.
  EXPECT_EQ(test::findSeries(batch, "halvern_netstat_Tcp_MaxConn"), nullptr);
  EXPECT_EQ(test::findSeries(batch, "halvern_netstat_TcpExt_TCPOFOQueue"), nullptr);
}

TEST(NetstatCollector, AFileThatFailsLeavesOnlyItsOwnSeriesOut) {
  // Only ListenDrops is in the default field set, so TW's value 1 is read but never sent. The same
  // holds for snmp's MaxConn of -1.
  const std::string netstat = "TcpExt: ListenDrops TW\nTcpExt: 5 1\n";
  const std::string snmp = "Tcp: CurrEstab MaxConn\nTcp: 3 -1\n";
  const std::string snmp6 = "Udp6InDatagrams 7\nIp6InReceives 9\n";
  // The tx_queue:rx_queue column "00000010:00000020" is read as hex: 0x10 gives tx 16 and 0x20
  // gives rx 32, the values expected below.
  const std::string udp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "  1: 00000000:0044 00000000:0000 07 00000010:00000020 00:00000000 00000000 0 0 1 2 0 0\n";
  // The same udp text is written to both net/udp and net/udp6, so the v6 queues repeat the v4
  // values 16 and 32.
  const FlatSeries all = {
      {"netstat_TcpExt_ListenDrops", 5},  {"netstat_Tcp_CurrEstab", 3},
      {"netstat_Udp6_InDatagrams", 7},    {"udp_queues{queue=tx,ip=v4}", 16},
      {"udp_queues{queue=rx,ip=v4}", 32}, {"udp_queues{queue=tx,ip=v6}", 16},
      {"udp_queues{queue=rx,ip=v6}", 32},
  };
  // Starts from a copy of the full expectation and erases only the series that the failing file
  // should cost.
  auto without = [&](std::initializer_list<const char*> names) {
    FlatSeries out = all;
    for (const char* n : names) out.erase(n);
    return out;
  };
  struct Case {
    const char* name;
    const char* file;                 // the file changed
    std::optional<std::string> text;  // its new content; nullopt: absent
    FlatSeries want;
    std::vector<std::string> logged;  // files named by "Failed to get netstat"
  };
  // "netstat garbled" has one header column but two values; "snmp6 garbled" has a name with no
  // value. Each mismatch costs only that file's series.
  const Case cases[] = {
      {"all present", "net/netstat", netstat, all, {}},
      {"netstat garbled",
       "net/netstat",
       "TcpExt: ListenDrops\nTcpExt: 1 2\n",
       without({"netstat_TcpExt_ListenDrops"}),
       {"net/netstat"}},
      {"netstat absent",
       "net/netstat",
       std::nullopt,
       without({"netstat_TcpExt_ListenDrops"}),
       {"net/netstat"}},
      {"snmp with a word for a value",
       "net/snmp",
       "Tcp: CurrEstab\nTcp: many\n",
       without({"netstat_Tcp_CurrEstab"}),
       {"net/snmp"}},
      {"no IPv6: snmp6 absent, not logged",
       "net/snmp6",
       std::nullopt,
       without({"netstat_Udp6_InDatagrams"}),
       {}},
      {"snmp6 garbled",
       "net/snmp6",
       "Udp6InDatagrams\n",
       without({"netstat_Udp6_InDatagrams"}),
       {"net/snmp6"}},
      {"no IPv6: udp6 absent, not logged",
       "net/udp6",
       std::nullopt,
       without({"udp_queues{queue=tx,ip=v6}", "udp_queues{queue=rx,ip=v6}"}),
       {}},
      {"udp with a bad queue",
       "net/udp",
       "header\n  1: a b c 0000001g:0 x x x x x\n",
       without({"udp_queues{queue=tx,ip=v4}", "udp_queues{queue=rx,ip=v4}"}),
       {"net/udp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir proc;
    proc.write("net/netstat", netstat);
    proc.write("net/snmp", snmp);
    proc.write("net/snmp6", snmp6);
    proc.write("net/udp", udp);
    proc.write("net/udp6", udp);
    // The file is removed first, so a nullopt case leaves it absent and a text case replaces the
    // default content written above.
    std::filesystem::remove(proc.path() / c.file);
    if (c.text) proc.write(c.file, *c.text);
    TestLog log;
    CollectorEnv env = test::testEnv(log, proc.str());
    // With an empty prefix, the flattened names match the unprefixed keys in the expectations.
    env.prefix = "";
    NetstatCollector source(env);
    EXPECT_EQ(test::flatSeries(source.collectNetstatMetrics()), c.want);
    EXPECT_EQ(failedFiles(log, "Failed to get netstat"), c.logged);
  }
}

// Only the mem fields gain a _bytes series, equal to pages times the page size. For example, 5
// pages × 16384 gives 81920 and 2 × 4096 gives 8192. FRAG memory stays as read.
TEST(SockstatCollector, MemoryInPagesIsAlsoSentInBytesAndAFileFailsAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> v4;
    std::optional<std::string> v6;
    std::uint64_t pageSize;
    FlatSeries want;
    std::vector<std::string> logged;
  };
  // "sockstat6 garbled" drops the colon after RAW6, so the whole v6 file fails while the v4 RAW
  // count is still sent.
  const Case cases[] = {
      {"both files, 16 KiB pages",
       "sockets: used 7\nTCP: inuse 2 orphan 0 tw 1 alloc 3 mem 5\nFRAG: inuse 0 memory 64\n",
       "TCP6: inuse 1\n",
       16384,
       {{"sockstat_sockets_used", 7},
        {"sockstat_TCP_inuse", 2},
        {"sockstat_TCP_orphan", 0},
        {"sockstat_TCP_tw", 1},
        {"sockstat_TCP_alloc", 3},
        {"sockstat_TCP_mem", 5},
        {"sockstat_TCP_mem_bytes", 5 * 16384},
        {"sockstat_FRAG_inuse", 0},
        {"sockstat_FRAG_memory", 64},
        {"sockstat_TCP6_inuse", 1}},
       {}},
      {"no IPv6: sockstat6 absent, not logged",
       "UDP: inuse 1 mem 2\n",
       std::nullopt,
       4096,
       {{"sockstat_UDP_inuse", 1}, {"sockstat_UDP_mem", 2}, {"sockstat_UDP_mem_bytes", 8192}},
       {}},
      {"sockstat garbled",
       "UDP: inuse\n",
       "UDP6: inuse 3\n",
       4096,
       {{"sockstat_UDP6_inuse", 3}},
       {"net/sockstat"}},
      {"sockstat6 garbled",
       "RAW: inuse 1\n",
       "RAW6 inuse 3\n",
       4096,
       {{"sockstat_RAW_inuse", 1}},
       {"net/sockstat6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir proc;
    if (c.v4) proc.write("net/sockstat", *c.v4);
    if (c.v6) proc.write("net/sockstat6", *c.v6);
    TestLog log;
    CollectorEnv env = test::testEnv(log, proc.str());
    env.prefix = "";
    // The page size is passed in explicitly, so the _bytes values do not depend on the host's real
    // page size.
    SockstatCollector source(env, c.pageSize);
    EXPECT_EQ(test::flatSeries(source.collectSockstatMetrics()), c.want);
    EXPECT_EQ(failedFiles(log, "Failed to get sockstat"), c.logged);
  }
}

}  // namespace
}  // namespace halvern
