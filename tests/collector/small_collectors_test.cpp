// The collectors of one or two small kernel files: softnet, conntrack, arp, filefd, entropy.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "collector/arp_collector.h"
#include "collector/conntrack_collector.h"
#include "collector/entropy_collector.h"
#include "collector/filefd_collector.h"
#include "collector/softnet_collector.h"
#include "flat_series.h"
#include "series_matchers.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using test::FlatSeries;
using test::TestLog;

// One row for runCases: the files are written below a fresh proc root, then the expected flattened
// series and the number of failure entries are checked.
struct FileCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // below the proc root
  FlatSeries want;
  std::size_t errors;  // entries with the collector's failure message
};

// Roots the test environment at the temp dir and clears the prefix, so expected names read
// "softnet_processed_total" and not a prefixed form.
CollectorEnv bareEnv(TestLog& log, const test::TempDir& proc) {
  CollectorEnv env = test::testEnv(log, proc.str());
  env.prefix = "";
  return env;
}

// Each case gets its own TempDir and TestLog, so files and log entries never carry over between
// cases. collect receives the environment and returns the batch to compare. Every entry carrying
// the failure message must be at Error level.
template <typename Collect>
void runCases(const std::vector<FileCase>& cases, const std::string& failure, Collect collect) {
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir proc;
    for (const auto& [name, text] : c.files) proc.write(name, text);
    TestLog log;
    EXPECT_EQ(test::flatSeries(collect(bareEnv(log, proc))), c.want);
    auto failed = log.sink.withMessage(failure);
    EXPECT_EQ(failed.size(), c.errors);
    for (const auto& e : failed) EXPECT_EQ(e.level, LogLevel::Error);
  }
}

// A line of a kernel that numbers its CPUs (13 columns, the last the CPU).
std::string softnetLine(const std::string& firstThree, const std::string& cpu) {
  // Three given counters, nine zero columns, then the CPU column: 3 + 9 + 1 = 13 columns.
  return firstThree + " 00000000 00000000 00000000 00000000 00000000 00000000 00000000" +
         " 00000000 00000000 " + cpu + "\n";
}

TEST(SoftnetCollector, PerCpuCountersOrNothingWhenTheFileFails) {
  // Counters are hexadecimal, so "00000010" gives 16 and "00000020" gives 32. The cpu label comes
  // from the last column, which is why the second line is cpu=2 and not cpu=1. A short line or a
  // missing file gives no series and one error.
  runCases(
      {
          {"CPUs 0 and 2 (1 offline)",
           {{"net/softnet_stat", softnetLine("00000010 00000001 00000002", "00000000") +
                                     softnetLine("00000020 00000000 00000003", "00000002")}},
           {{"softnet_processed_total{cpu=0}", 16},
            {"softnet_dropped_total{cpu=0}", 1},
            {"softnet_times_squeezed_total{cpu=0}", 2},
            {"softnet_processed_total{cpu=2}", 32},
            {"softnet_dropped_total{cpu=2}", 0},
            {"softnet_times_squeezed_total{cpu=2}", 3}},
           0},
          {"a short line", {{"net/softnet_stat", "00000010 00000001\n"}}, {}, 1},
          {"absent", {}, {}, 1},
      },
      "Failed to get softnet statistics",
      [](const CollectorEnv& env) { return SoftnetCollector(env).collectSoftnetMetrics(); });
}

TEST(ArpCollector, EntriesPerDeviceOrNothingWhenTheTableFails) {
  const std::string header = "IP address HW type Flags HW address Mask Device\n";
  // Entries are counted per device in the order each device first appears: wlan0 2, counting its
  // 0x0-flags entry, then eth1 1. A header alone is not an error. A line with a field missing
  // drops the whole table.
  runCases(
      {
          {"devices in the order of their first entries",
           {{"net/arp", header + "10.0.0.1 0x1 0x2 aa:aa:aa:aa:aa:aa * wlan0\n"
                                 "10.0.0.2 0x1 0x2 aa:aa:aa:aa:aa:ab * eth1\n"
                                 "10.0.0.3 0x1 0x0 00:00:00:00:00:00 * wlan0\n"}},
           {{"arp_entries{device=wlan0}", 2}, {"arp_entries{device=eth1}", 1}},
           0},
          {"an empty table", {{"net/arp", header}}, {}, 0},
          {"a field missing", {{"net/arp", header + "10.0.0.1 0x1 0x2 * eth1\n"}}, {}, 1},
          {"absent", {}, {}, 1},
      },
      "Failed to get ARP entries",
      [](const CollectorEnv& env) { return ArpCollector(env).collectArpMetrics(); });
}

TEST(FilefdCollector, AllocatedAndMaximumOrNothingWhenTheFileFails) {
  // The first field of file-nr is the allocated count and the third is the maximum. Two fields
  // give no series and one error.
  runCases(
      {
          {"a limit",
           {{"sys/fs/file-nr", "2016\t0\t1048576\n"}},
           {{"filefd_allocated", 2016}, {"filefd_maximum", 1048576}},
           0},
          {"two fields", {{"sys/fs/file-nr", "2016\t0\n"}}, {}, 1},
          {"absent", {}, {}, 1},
      },
      "Failed to get file handles",
      [](const CollectorEnv& env) { return FilefdCollector(env).collectFilefdMetrics(); });
}

TEST(EntropyCollector, EachFileFailsAlone) {
  // The two files are read separately. One garbled or absent file drops only its own series and
  // logs one error.
  runCases(
      {
          {"both",
           {{"sys/kernel/random/entropy_avail", "3755\n"},
            {"sys/kernel/random/poolsize", "4096\n"}},
           {{"entropy_available_bits", 3755}, {"entropy_pool_size_bits", 4096}},
           0},
          {"entropy_avail garbled",
           {{"sys/kernel/random/entropy_avail", "lots\n"}, {"sys/kernel/random/poolsize", "256\n"}},
           {{"entropy_pool_size_bits", 256}},
           1},
          {"poolsize absent",
           {{"sys/kernel/random/entropy_avail", "256\n"}},
           {{"entropy_available_bits", 256}},
           1},
      },
      "Failed to get entropy",
      [](const CollectorEnv& env) { return EntropyCollector(env).collectEntropyMetrics(); });
}

// The first collection has no poolsize file and logs one error. The second reads 256. After the
// file is removed, the third still reports 256 and logs nothing more, so the error count stays at
// 1.
TEST(EntropyCollector, ThePoolSizeIsReadUntilOneReadingSucceeds) {
  const std::string poolsize = "sys/kernel/random/poolsize";
  test::TempDir proc;
  proc.write("sys/kernel/random/entropy_avail", "300\n");
  TestLog log;
  EntropyCollector collector(bareEnv(log, proc));
  EXPECT_EQ(test::flatSeries(collector.collectEntropyMetrics()),
            (FlatSeries{{"entropy_available_bits", 300}}));
  proc.write(poolsize, "256\n");
  EXPECT_EQ(test::flatSeries(collector.collectEntropyMetrics()),
            (FlatSeries{{"entropy_available_bits", 300}, {"entropy_pool_size_bits", 256}}));
  // The kernel fixes the size: once known, the file is not read again.
  std::filesystem::remove(proc.path() / poolsize);
  EXPECT_EQ(test::flatSeries(collector.collectEntropyMetrics()),
            (FlatSeries{{"entropy_available_bits", 300}, {"entropy_pool_size_bits", 256}}));
  EXPECT_EQ(log.sink.withMessage("Failed to get entropy").size(), 1u);
}

TEST(ConntrackCollector, CountsWithoutTheStatisticsTableAndEachFileFailsAlone) {
  const std::string count = "sys/net/netfilter/nf_conntrack_count";
  const std::string max = "sys/net/netfilter/nf_conntrack_max";
  const std::string stat = "net/stat/nf_conntrack";
  // A missing statistics table is not an error. In the older table, the header names the columns
  // and the next line holds the values, so "entries searched found drop" over "1 2 3 4" gives
  // found 3 and drop 4. A header with no rows gives found 0, and a row shorter than the header
  // drops the table with one error.
  runCases(
      {
          {"no statistics table: not logged",
           {{count, "12\n"}, {max, "65536\n"}},
           {{"nf_conntrack_entries", 12}, {"nf_conntrack_entries_limit", 65536}},
           0},
          {"an older kernel's table",
           {{count, "12\n"}, {max, "65536\n"}, {stat, "entries searched found drop\n1 2 3 4\n"}},
           {{"nf_conntrack_entries", 12},
            {"nf_conntrack_entries_limit", 65536},
            {"nf_conntrack_stat_found", 3},
            {"nf_conntrack_stat_drop", 4}},
           0},
          {"max garbled",
           {{count, "12\n"}, {max, "a lot\n"}, {stat, "entries found\n"}},
           {{"nf_conntrack_entries", 12}, {"nf_conntrack_stat_found", 0}},
           1},
          {"table garbled",
           {{count, "12\n"}, {max, "65536\n"}, {stat, "entries found\n1\n"}},
           {{"nf_conntrack_entries", 12}, {"nf_conntrack_entries_limit", 65536}},
           1},
      },
      "Failed to get conntrack statistics",
      [](const CollectorEnv& env) { return ConntrackCollector(env).collectConntrackMetrics(); });
}

// Without the count and max files, the factory returns nullptr and logs one Info entry.
TEST(ConntrackCollector, WithoutConnectionTrackingNoSeriesAndNoError) {
  test::TempDir proc;
  TestLog log;
  // Not started when the kernel tracks no connections at the start.
  EXPECT_EQ(NewConntrackCollector(bareEnv(log, proc)), nullptr);
  auto info =
      log.sink.withMessage("Connection tracking not available, conntrack collector not started");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, LogLevel::Info);

  // Started, then the module is unloaded: the collection gives nothing and logs no error.
  proc.write("sys/net/netfilter/nf_conntrack_count", "1\n");
  proc.write("sys/net/netfilter/nf_conntrack_max", "2\n");
  auto collector = NewConntrackCollector(bareEnv(log, proc));
  ASSERT_NE(collector, nullptr);
  // Two series, from count and max. There is no statistics table here.
  EXPECT_EQ(collector->source().collect()->size(), 2u);
  std::filesystem::remove_all(proc.path() / "sys");
  // The log is cleared so that only entries from the failing collection are checked.
  log.sink.clear();
  // After the files vanish, collect gives nullopt and every entry it logs is at Debug.
  EXPECT_EQ(collector->source().collect(), std::nullopt);
  for (const auto& e : log.sink.entries()) EXPECT_EQ(e.level, LogLevel::Debug) << e.message;
}

}  // namespace
}  // namespace halvern
