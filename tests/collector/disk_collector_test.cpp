/*
 * Tests the disk collector over a diskstats file in the proc root. Devices are filtered by exclude
 * or include patterns, and udev records in a separate root supply the info labels. baseSeries and
 * devicesOf assume that each device's nine base series come out consecutively in kDiskMetrics
 * order. Other tests check the optional discard and flush series, the error paths of construction
 * and reading, and a run on the collector's own loop.
 */
#include "collector/disk_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "series_matchers.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using test::TestLog;

// Per device in this order: today's five throughput series, then the times and the queue.
const std::vector<std::string> kDiskMetrics = {"halvern_disk_reads_completed_total",
                                               "halvern_disk_read_bytes_total",
                                               "halvern_disk_writes_completed_total",
                                               "halvern_disk_written_bytes_total",
                                               "halvern_disk_io_time_seconds_total",
                                               "halvern_disk_read_time_seconds_total",
                                               "halvern_disk_write_time_seconds_total",
                                               "halvern_disk_io_time_weighted_seconds_total",
                                               "halvern_disk_io_now"};
// Nine series per device, the stride devicesOf steps by.
const std::size_t kPerDevice = kDiskMetrics.size();

CollectorEnv diskEnv(TestLog& log, std::string procRoot = test::fixtureRoot()) {
  CollectorEnv env = test::testEnv(log, std::move(procRoot));
  env.sysRoot = test::fixtureRoot();  // any directory will do: nothing is read below it
  return env;
}

// Casts to the concrete source so tests can call collectDiskMetrics directly, without the send
// loop.
DiskCollector& diskOf(PeriodicCollector& collector) {
  return static_cast<DiskCollector&>(collector.source());
}

// The nine series every device has, in batch order; the others are tested on their own.
MetricBatch baseSeries(const MetricBatch& batch) {
  MetricBatch out;
  for (const TimeSeries& ts : batch) {
    if (std::find(kDiskMetrics.begin(), kDiskMetrics.end(), test::metricName(ts)) !=
        kDiskMetrics.end()) {
      out.push_back(ts);
    }
  }
  return out;
}

// Device names in batch order, one per device's series.
std::vector<std::string> devicesOf(const MetricBatch& batch) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < batch.size(); i += kPerDevice) {
    out.push_back(*test::label(batch[i], "device"));
  }
  return out;
}

TEST(DiskCollector, FixtureWithDefaultFilter) {
  TestLog log;
  auto collector = NewDiskCollectorForPlatform(diskEnv(log), "", "");
  ASSERT_NE(collector, nullptr);
  MetricBatch batch = baseSeries(diskOf(*collector).collectDiskMetrics());

  // File order; partitions, loop, RAM and floppy devices left out; sdd (13 fields) skipped.
  ASSERT_EQ(devicesOf(batch), (std::vector<std::string>{"loop", "sda", "nvme0n1", "dm-0", "md0",
                                                        "sr0", "mmcblk0", "mmcblk0p1", "sdc"}));
  ASSERT_EQ(batch.size(), 9 * kPerDevice);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    test::expectShape(batch[i], {"device"});
    EXPECT_EQ(test::metricName(batch[i]), kDiskMetrics[i % kPerDevice]);
    // batch[i - i % kPerDevice] is the first series of the device's group, and labels[1] is its
    // device label. For example, i = 13 points back to index 9, the second device's first series.
    EXPECT_EQ(*test::label(batch[i], "device"), batch[i - i % kPerDevice].labels[1].value);
    EXPECT_EQ(batch[i].samples[0].timestamp, test::kFixedMillis);
  }

  auto at = [&](const std::string& device, int metric) {
    return test::value(test::findSeries(batch, kDiskMetrics[metric], {{"device", device}}));
  };
  // Sector counts are scaled by 512 to give bytes, and millisecond times are divided by 1000 to
  // give seconds.
  EXPECT_EQ(at("nvme0n1", 0), 100.0);
  EXPECT_EQ(at("nvme0n1", 1), 100.0 * 512);
  EXPECT_EQ(at("nvme0n1", 2), 200.0);
  EXPECT_EQ(at("nvme0n1", 3), 300.0 * 512);
  EXPECT_EQ(at("nvme0n1", 4), 1.5);
  EXPECT_EQ(at("sda", 4), 236.636);
  EXPECT_EQ(at("sda", 5), 62.218);
  EXPECT_EQ(at("sda", 6), 307.493);
  EXPECT_EQ(at("sda", 7), 390.467);
  EXPECT_EQ(at("sda", 8), 0.0);
  // Counters above 2^53 become the nearest double before scaling.
  EXPECT_EQ(at("sdc", 0), 18446744073709551615.0);
  // 2^53 is 9007199254740992. Above it the nearest double is taken first, and only then is it
  // multiplied by 512.
  EXPECT_EQ(at("sdc", 1), 9007199254740992.0 * 512);
  EXPECT_EQ(at("sdc", 4), 0.003);
  EXPECT_EQ(at("sdc", 7), 0.004);
}

TEST(DiskCollector, EveryFieldOfTheLineWhereTheKernelPrintsIt) {
  test::TempDir proc;
  // 14 fields (before 4.18), 18 (discards) and 20 (flushes).
  proc.write("diskstats",
             "8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n"
             "8 16 sdb 1 2 3 4 5 6 7 8 9 10 11 12 13 14 1500\n"
             "259 0 nvme0n1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 1500 16 2500\n");
  TestLog log;
  CollectorEnv env = diskEnv(log, proc.str());
  env.naming = MetricsNaming::kNode;
  auto collector = NewDiskCollectorForPlatform(env, "", "");
  ASSERT_NE(collector, nullptr);
  MetricBatch batch = diskOf(*collector).collectDiskMetrics();
  auto find = [&](const std::string& stem, const char* device) {
    return test::findSeries(batch, "node_disk_" + stem, {{"device", device}});
  };
  struct Want {
    const char* stem;
    double value;
    bool sda, sdb, nvme;  // which devices have it
  };
  // Each value matches the field's position on the line. The 1500 and 2500 millisecond fields
  // become 1.5 and 2.5 seconds.
  const Want wants[] = {
      {"reads_merged_total", 2, true, true, true},
      {"writes_merged_total", 6, true, true, true},
      {"discards_completed_total", 12, false, true, true},
      {"discards_merged_total", 13, false, true, true},
      {"discarded_sectors_total", 14, false, true, true},  // sectors, not bytes
      {"discard_time_seconds_total", 1.5, false, true, true},
      {"flush_requests_total", 16, false, false, true},
      {"flush_requests_time_seconds_total", 2.5, false, false, true},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.stem);
    for (const auto& [device, has] :
         {std::pair{"sda", w.sda}, std::pair{"sdb", w.sdb}, std::pair{"nvme0n1", w.nvme}}) {
      const TimeSeries* ts = find(w.stem, device);
      // A series exists exactly for the devices whose lines are long enough to carry that field.
      ASSERT_EQ(ts != nullptr, has) << device;
      if (ts == nullptr) continue;
      test::expectShape(*ts, {"device"});
      EXPECT_EQ(test::value(ts), w.value) << device;
    }
  }
  const TimeSeries* info = find("info", "nvme0n1");
  ASSERT_NE(info, nullptr);
  // The info labels come from the line's first two columns and from udev, which is empty here
  // because diskEnv sets no udev root.
  test::expectShape(*info,
                    {"device", "major", "minor", "model", "path", "revision", "serial", "wwn"});
  EXPECT_EQ(test::label(*info, "major"), "259");
  EXPECT_EQ(test::label(*info, "minor"), "0");
  EXPECT_EQ(test::value(info), 1);
}

TEST(DiskCollector, TimesInSecondsAndIOsInProgressAsRead) {
  test::TempDir proc;
  // The fields in order are reads, merged reads, sectors read, read ms, writes, merged writes,
  // sectors written, write ms, IOs in progress, IO ms and weighted IO ms.
  proc.write("diskstats", "8 0 sda 1 2 3 4500 5 6 7 250 3 1500 12345\n");
  TestLog log;
  auto collector = NewDiskCollectorForPlatform(diskEnv(log, proc.str()), "", "");
  ASSERT_NE(collector, nullptr);
  MetricBatch batch = baseSeries(diskOf(*collector).collectDiskMetrics());
  ASSERT_EQ(batch.size(), kPerDevice);
  // For example, 3 sectors are 1536 bytes, 12345 ms is 12.345 s, and the 3 IOs in progress stay as
  // read.
  const std::vector<double> want = {1, 3 * 512.0, 5, 7 * 512.0, 1.5, 4.5, 0.25, 12.345, 3};
  for (std::size_t i = 0; i < kPerDevice; ++i) {
    SCOPED_TRACE(kDiskMetrics[i]);
    EXPECT_EQ(test::metricName(batch[i]), kDiskMetrics[i]);
    EXPECT_EQ(batch[i].samples[0].value, want[i]);
  }
}

TEST(DiskCollector, PatternChoice) {
  struct Case {
    std::string name;
    std::string exclude;
    std::string include;
    std::vector<std::string> devices;
    bool fallbackWarning;
  };
  const std::vector<std::string> all = {"loop0", "loop",    "ram0",      "zram0", "fd0",
                                        "sda",   "sda1",    "sdb12",     "hda1",  "vda2",
                                        "xvda1", "nvme0n1", "nvme0n1p1", "dm-0",  "md0",
                                        "sr0",   "mmcblk0", "mmcblk0p1", "sdc"};
  // A non-empty include always wins over the exclude. A pattern that does not compile means
  // nothing is left out and one warning is logged.
  const std::vector<Case> cases = {
      {"include replaces the default exclude",
       kDefaultDeviceExclude,
       "^sd",
       {"sda", "sda1", "sdb12", "sdc"},
       false},
      {"include replaces a configured exclude", "^sd", "^nvme", {"nvme0n1", "nvme0n1p1"}, false},
      {"configured exclude",
       "^(sd|loop|ram|zram|fd|hd|vd|xvd|mmc)",
       "",
       {"nvme0n1", "nvme0n1p1", "dm-0", "md0", "sr0"},
       false},
      {"invalid include: nothing left out", "", "(", all, true},
      {"invalid exclude: nothing left out", "[", "", all, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    auto collector = NewDiskCollectorForPlatform(diskEnv(log), c.exclude, c.include);
    ASSERT_NE(collector, nullptr);
    EXPECT_EQ(devicesOf(baseSeries(diskOf(*collector).collectDiskMetrics())), c.devices);
    auto warnings = log.sink.withMessage("Failed to create device filter, using default");
    ASSERT_EQ(warnings.size(), c.fallbackWarning ? 1u : 0u);
    if (c.fallbackWarning) {
      EXPECT_EQ(warnings[0].level, LogLevel::Warn);
      EXPECT_TRUE(warnings[0].field("error").has_value());
    }
  }
}

TEST(DiskCollector, UnusableRootsGiveNoCollector) {
  test::TempDir dir;
  const std::string file = dir.write("plain", "x");
  const std::string missing = dir.str() + "/missing";
  struct Case {
    std::string name;
    std::string procRoot;
    std::string sysRoot;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing proc", missing, dir.str(),
       "could not read \"" + missing + "\": stat " + missing + ": no such file or directory"},
      {"proc is a file", file, dir.str(), "mount point \"" + file + "\" is not a directory"},
      {"missing sys", dir.str(), missing,
       "could not read \"" + missing + "\": stat " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    CollectorEnv env = diskEnv(log, c.procRoot);
    env.sysRoot = c.sysRoot;
    EXPECT_EQ(NewDiskCollectorForPlatform(env, "", ""), nullptr);
    auto errors = log.sink.withMessage("Failed to open procfs/sysfs");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, LogLevel::Error);
    EXPECT_EQ(errors[0].field("error"), c.error);
  }
}

TEST(DiskCollector, UnreadableDiskstatsSendsNothing) {
  struct Case {
    std::string name;
    std::string content;  // empty: no diskstats file at all
  };
  // A sound first line does not save the reading, because any bad field fails the whole file.
  const std::vector<Case> cases = {
      {"missing file", ""},
      {"non-number after a sound line",
       "8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n8 16 sdb 1 2 3 4 5 6 7 8 nine 10 11\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir proc;
    if (!c.content.empty()) proc.write("diskstats", c.content);
    TestLog log;
    test::QueueSink queue;
    auto collector = NewDiskCollectorForPlatform(diskEnv(log, proc.str()), "", "");
    ASSERT_NE(collector, nullptr);
    collector->setSink(&queue);
    // Failure is reported as an error plus a no-metrics message, with nothing sent to the sink.
    collector->collectAndSend();
    EXPECT_EQ(queue.size(), 0u);
    auto errors = log.sink.withMessage("Failed to get diskstats");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, LogLevel::Error);
    EXPECT_TRUE(errors[0].field("error").has_value());
    EXPECT_EQ(log.sink.count("No disk metrics collected"), 1u);
  }
}

TEST(DiskCollector, RunsOnTheLoopWithItsTexts) {
  TestLog log;
  test::QueueSink queue;
  auto collector = NewDiskCollectorForPlatform(diskEnv(log), "", "");
  ASSERT_NE(collector, nullptr);
  collector->setSink(&queue);
  collector->start();
  // start runs collection on its own loop, so the test waits up to ten seconds for the first
  // batch.
  auto batch = queue.popFor(std::chrono::seconds(10));
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(baseSeries(*batch).size(), 9 * kPerDevice);
  collector->stop();
  // Log lines from the loop arrive asynchronously, so the test waits for them before inspecting
  // the log.
  EXPECT_TRUE(log.sink.waitFor("Stopping disk metrics collection"));
  EXPECT_EQ(log.sink.withMessage("Starting disk metrics collection")[0].level, LogLevel::Info);
  ASSERT_TRUE(log.sink.waitFor("Sent disk metrics to channel"));
  EXPECT_EQ(log.sink.withMessage("Collected disk metrics")[0].field("count"),
            std::to_string(batch->size()));
}

TEST(DiskCollector, InfoLabelsFromUdevRecords) {
  // The labels Debian's node exporter 1.5 sends for the same records: sda's from its record,
  // sdc's serial from ID_SERIAL_SHORT (SCSI_IDENT_SERIAL is not read), a property given twice its
  // last value, a property without '=' nothing, a value's own '=' kept; devices without a record
  // (and the character device record c8:0) leave every label empty.
  TestLog log;
  CollectorEnv env = diskEnv(log);
  env.naming = MetricsNaming::kNode;
  // The udev root points at the records directory, whose entries are looked up per device.
  env.udevRoot = test::fixtureRoot("run/udev");
  auto collector = NewDiskCollectorForPlatform(env, "", "");
  ASSERT_NE(collector, nullptr);
  const MetricBatch batch = diskOf(*collector).collectDiskMetrics();
  struct Want {
    std::string device, model, path, revision, serial, wwn;
  };
  const Want wants[] = {
      {"sda", "Samsung_SSD_860_EVO_500GB", "pci-0000:00:17.0-ata-1", "RVT02B6Q", "S3Z9NB0K123456X",
       "0x5002538e40a1b2c3"},
      {"sdc", "QEMU HARDDISK", "pci-0000:00:05.0-scsi-0:0:0:1", "", "short", "a=b"},
      {"nvme0n1", "", "", "", "", ""},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.device);
    const TimeSeries* info = test::findSeries(batch, "node_disk_info", {{"device", w.device}});
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(test::label(*info, "model"), w.model);
    EXPECT_EQ(test::label(*info, "path"), w.path);
    EXPECT_EQ(test::label(*info, "revision"), w.revision);
    EXPECT_EQ(test::label(*info, "serial"), w.serial);
    EXPECT_EQ(test::label(*info, "wwn"), w.wwn);
  }
  // dm-0's record names its file system, its device-mapper volume and ATA figures (the rotation
  // rate is no number: left out); no other device has such series. As node exporter 1.5 sends
  // them, in the halvern naming under the prefix.
  const std::pair<std::string, std::vector<std::pair<std::string, std::string>>> infos[] = {
      {"node_disk_filesystem_info",
       {{"device", "dm-0"},
        {"type", "ext4"},
        {"usage", "filesystem"},
        {"uuid", "1b2c-3d4e"},
        {"version", "1.0"}}},
      {"node_disk_device_mapper_info",
       {{"device", "dm-0"},
        {"name", "vg-root"},
        {"uuid", "LVM-x"},
        {"vg_name", "vg"},
        {"lv_name", "root"},
        {"lv_layer", ""}}},
  };
  for (const auto& [name, labels] : infos) {
    SCOPED_TRACE(name);
    const TimeSeries* ts = test::findSeries(batch, name);
    ASSERT_NE(ts, nullptr);
    for (const auto& [label, value] : labels) EXPECT_EQ(test::label(*ts, label), value) << label;
  }
  // Both ATA figures come from dm-0's record, written as 1 and 0.
  EXPECT_EQ(test::value(test::findSeries(batch, "node_disk_ata_write_cache", {{"device", "dm-0"}})),
            1);
  EXPECT_EQ(test::value(
                test::findSeries(batch, "node_disk_ata_write_cache_enabled", {{"device", "dm-0"}})),
            0);
  // The filesystem, device mapper and two ATA series make up the four udev-derived series.
  std::size_t udevSeries = 0;
  for (const TimeSeries& ts : batch) {
    const std::string name = test::metricName(ts);
    if (name.starts_with("node_disk_ata_") || name.ends_with("mapper_info") ||
        name == "node_disk_filesystem_info") {
      ++udevSeries;
    }
  }
  EXPECT_EQ(udevSeries, 4u);
  // Malformed or duplicated properties are handled without logging anything.
  EXPECT_TRUE(log.sink.entries().empty());

  // Without a data directory below the udev root nothing is looked up: every label empty.
  env.udevRoot = test::fixtureRoot("run");
  auto bare = NewDiskCollectorForPlatform(env, "", "");
  ASSERT_NE(bare, nullptr);
  const MetricBatch bareBatch = diskOf(*bare).collectDiskMetrics();
  const TimeSeries* sda = test::findSeries(bareBatch, "node_disk_info", {{"device", "sda"}});
  ASSERT_NE(sda, nullptr);
  // With no records found, the info series still exists for each device, just with empty labels.
  EXPECT_EQ(test::label(*sda, "model"), "");
}

}  // namespace
}  // namespace halvern
