// The node naming of every host collector on the fixture tree: names, label names in order and
// base units; and the builder's rules that both namings share.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "collector/cpu_collector.h"
#include "collector/cpufreq_collector.h"
#include "collector/disk_collector.h"
#include "collector/filesystem_collector.h"
#include "collector/hwmon_collector.h"
#include "collector/memory_collector.h"
#include "collector/network_collector.h"
#include "collector/pressure_collector.h"
#include "collector/series_builder.h"
#include "collector/system_collector.h"
#include "collector/textfile_collector.h"
#include "collector/thermal_collector.h"
#include "collector/vmstat_collector.h"
#include "series_matchers.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using test::TestLog;
using LabelNames = std::vector<std::string>;

// Every name of a batch with the label names of its series in order (between __name__ and
// instance, job); a name whose series disagree on their label names fails the test.
std::map<std::string, LabelNames> shapes(const MetricBatch& batch) {
  // The first series of a name fixes its label names through try_emplace, and every later series
  // of that name is compared with them. The first comparison is against itself and always passes.
  std::map<std::string, LabelNames> out;
  for (const TimeSeries& ts : batch) {
    LabelNames names;
    // Index 0 is __name__ and the last two are instance and job, so i runs only over the labels
    // between them. With four labels, only labels[1] is taken.
    for (std::size_t i = 1; i + 2 < ts.labels.size(); ++i) names.push_back(ts.labels[i].name);
    EXPECT_EQ(ts.labels[ts.labels.size() - 2].name, "instance");
    EXPECT_EQ(ts.labels.back().name, "job");
    auto [it, fresh] = out.try_emplace(test::metricName(ts), names);
    EXPECT_EQ(it->second, names) << it->first;
  }
  return out;
}

// The prefix is set on purpose: every expected name below begins with node_ rather than custom_,
// which shows the node naming ignores it.
CollectorEnv nodeEnv(TestLog& log, std::string procRoot = test::fixtureRoot()) {
  CollectorEnv env = test::testEnv(log, std::move(procRoot));
  env.naming = MetricsNaming::kNode;
  env.prefix = "custom_";  // the node naming ignores it
  return env;
}

// Fixed uname fields in the order sysname, release, version, machine, nodename, domainname, so the
// node_uname_info labels are predictable. The tests below read nodename web1 and version #1 SMP
// from it.
Result<Uname> fixedUname() { return Uname{"Linux", "6.1.0", "#1 SMP", "x86_64", "web1", "(none)"}; }

// A null collector records a failure and yields an empty batch. A failed collect also yields an
// empty batch. Either way the case's map comparison then reports the difference instead of the
// test crashing.
MetricBatch collectOnce(std::unique_ptr<PeriodicCollector> collector) {
  EXPECT_NE(collector, nullptr);
  if (collector == nullptr) return {};
  return collector->source().collect().value_or(MetricBatch{});
}

// Each case maps every metric name its collector emits to its label names in order. Whole maps are
// compared, so an extra or missing name fails as surely as a wrong label order.
TEST(NodeNaming, NamesAndLabelsOfEveryCollectorOnTheFixtureTree) {
  const LabelNames none;
  const LabelNames dev = {"device"};
  const LabelNames net = {"device", "iface_role"};
  const LabelNames fs = {"device", "fstype", "mountpoint"};
  const LabelNames sensor = {"chip", "sensor"};
  struct Case {
    const char* collector;
    std::function<MetricBatch(const CollectorEnv&)> collect;
    std::map<std::string, LabelNames> want;  // every name of the batch
  };
  // Kept empty, so the textfile collector finds no files and only its scrape error gauge is
  // expected.
  test::TempDir textfiles;
  const Case cases[] = {
      {"cpu",
       [](const CollectorEnv& env) { return collectOnce(NewCPUCollector(env)); },
       {{"node_cpu_seconds_total", {"cpu", "mode"}},
        {"node_cpu_guest_seconds_total", {"cpu", "mode"}},
        {"node_cpu_core_throttles_total", {"core", "package"}},
        {"node_cpu_package_throttles_total", {"package"}},
        {"node_context_switches_total", none},
        {"node_intr_total", none},
        {"node_forks_total", none},
        {"node_procs_running", none},
        {"node_procs_blocked", none}}},
      {"network",
       [](const CollectorEnv& env) { return collectOnce(NewNetworkCollector(env)); },
       {{"node_network_receive_bytes_total", net},
        {"node_network_transmit_bytes_total", net},
        {"node_network_receive_packets_total", net},
        {"node_network_transmit_packets_total", net},
        {"node_network_receive_errs_total", net},
        {"node_network_transmit_errs_total", net},
        {"node_network_receive_drop_total", net},
        {"node_network_transmit_drop_total", net},
        {"node_network_receive_fifo_total", net},
        {"node_network_transmit_fifo_total", net},
        {"node_network_receive_frame_total", net},
        {"node_network_transmit_colls_total", net},
        {"node_network_transmit_carrier_total", net},
        {"node_network_receive_compressed_total", net},
        {"node_network_transmit_compressed_total", net},
        {"node_network_receive_multicast_total", net},
        {"node_network_receive_nohandler_total", net},
        {"node_network_address_assign_type", net},
        {"node_network_carrier", net},
        {"node_network_carrier_changes_total", net},
        {"node_network_carrier_up_changes_total", net},
        {"node_network_carrier_down_changes_total", net},
        {"node_network_device_id", net},
        {"node_network_dormant", net},
        {"node_network_flags", net},
        {"node_network_iface_id", net},
        {"node_network_iface_link", net},
        {"node_network_iface_link_mode", net},
        {"node_network_mtu_bytes", net},
        {"node_network_name_assign_type", net},
        {"node_network_net_dev_group", net},
        {"node_network_speed_bytes", net},
        {"node_network_transmit_queue_length", net},
        {"node_network_protocol_type", net},
        {"node_network_up", net},
        {"node_network_info",
         {"device", "iface_role", "address", "broadcast", "duplex", "ifalias", "operstate"}}}},
      {"disk",
       [](const CollectorEnv& env) {
         return collectOnce(NewDiskCollectorForPlatform(env, "", ""));
       },
       {{"node_disk_reads_completed_total", dev},
        {"node_disk_read_bytes_total", dev},
        {"node_disk_writes_completed_total", dev},
        {"node_disk_written_bytes_total", dev},
        {"node_disk_io_time_seconds_total", dev},
        {"node_disk_read_time_seconds_total", dev},
        {"node_disk_write_time_seconds_total", dev},
        {"node_disk_io_time_weighted_seconds_total", dev},
        {"node_disk_io_now", dev},
        {"node_disk_reads_merged_total", dev},
        {"node_disk_writes_merged_total", dev},
        {"node_disk_discards_completed_total", dev},
        {"node_disk_discards_merged_total", dev},
        {"node_disk_discarded_sectors_total", dev},
        {"node_disk_discard_time_seconds_total", dev},
        {"node_disk_flush_requests_total", dev},
        {"node_disk_flush_requests_time_seconds_total", dev},
        {"node_disk_info",
         {"device", "major", "minor", "model", "path", "revision", "serial", "wwn"}}}},
      {"filesystem",
       [](const CollectorEnv& env) {
         // createMetrics turns one hand-built stats record into series. The case thus depends only
         // on names and the label order device, fstype, mountpoint, not on any mount table.
         FilesystemSource source(env, FilesystemOptions{});
         FilesystemStats s;
         s.labels.device = "/dev/sda1";
         s.labels.mountPoint = "/";
         s.labels.fsType = "ext4";
         return source.createMetrics({s});
       },
       {{"node_filesystem_device_error", fs},
        {"node_filesystem_size_bytes", fs},
        {"node_filesystem_free_bytes", fs},
        {"node_filesystem_avail_bytes", fs},
        {"node_filesystem_files", fs},
        {"node_filesystem_files_free", fs},
        {"node_filesystem_readonly", fs}}},
      {"system",
       [](const CollectorEnv& env) { return collectOnce(NewSystemCollector(env, fixedUname)); },
       {{"node_load1", none},
        {"node_load5", none},
        {"node_load15", none},
        {"node_boot_time_seconds", none},
        {"node_uname_info", {"sysname", "release", "version", "machine", "nodename", "domainname"}},
        {"node_time_seconds", none}}},
      {"pressure",
       [](const CollectorEnv& env) { return collectOnce(NewPressureCollector(env)); },
       {{"node_pressure_cpu_waiting_seconds_total", none},
        {"node_pressure_io_waiting_seconds_total", none},
        {"node_pressure_io_stalled_seconds_total", none},
        {"node_pressure_memory_waiting_seconds_total", none},
        {"node_pressure_memory_stalled_seconds_total", none}}},
      {"vmstat",
       [](const CollectorEnv& env) { return collectOnce(NewVmstatCollector(env)); },
       {{"node_vmstat_pgpgin", none},
        {"node_vmstat_pgpgout", none},
        {"node_vmstat_pgfault", none},
        {"node_vmstat_pgmajfault", none},
        {"node_vmstat_pswpin", none},
        {"node_vmstat_pswpout", none},
        {"node_vmstat_oom_kill", none}}},
      {"textfile",
       [&](const CollectorEnv& env) {
         return collectOnce(NewTextfileCollector(env, textfiles.str()));
       },
       {{"node_textfile_scrape_error", none}}},
      {"hwmon",
       [](const CollectorEnv& env) { return collectOnce(NewHwmonCollector(env)); },
       {{"node_hwmon_chip_names", {"chip", "chip_name"}},
        {"node_hwmon_sensor_label", {"chip", "sensor", "label"}},
        {"node_hwmon_temp_celsius", sensor},
        {"node_hwmon_temp_crit_celsius", sensor},
        {"node_hwmon_temp_max_hyst_celsius", sensor},
        {"node_hwmon_temp_type", sensor},
        {"node_hwmon_fan_rpm", sensor},
        {"node_hwmon_fan_alarm", sensor},
        {"node_hwmon_fan_beep_enabled", sensor},
        {"node_hwmon_fan_div", sensor},
        {"node_hwmon_in_volts", sensor},
        {"node_hwmon_cpu_vid_volts", sensor},
        {"node_hwmon_curr_amps", sensor},
        {"node_hwmon_power_watt", sensor},
        {"node_hwmon_power_cap_watt", sensor},
        {"node_hwmon_power_accuracy", sensor},
        {"node_hwmon_power_average_interval_seconds", sensor},
        {"node_hwmon_energy_joule_total", sensor},
        {"node_hwmon_humidity", sensor},
        {"node_hwmon_pwm", sensor},
        {"node_hwmon_pwm_enable", sensor},
        {"node_hwmon_pwm_mode", sensor},
        {"node_hwmon_intrusion_alarm", sensor},
        {"node_hwmon_beep_enabled", sensor},
        {"node_hwmon_voltage_regulator_version", sensor},
        {"node_hwmon_update_interval_seconds", sensor}}},
      {"thermal_zone",
       [](const CollectorEnv& env) { return collectOnce(NewThermalZoneCollector(env)); },
       {{"node_thermal_zone_temp", {"type", "zone"}},
        {"node_cooling_device_cur_state", {"name", "type"}},
        {"node_cooling_device_max_state", {"name", "type"}}}},
      {"cpufreq",
       [](const CollectorEnv& env) { return collectOnce(NewCpufreqCollector(env)); },
       {{"node_cpu_frequency_max_hertz", {"cpu"}},
        {"node_cpu_frequency_min_hertz", {"cpu"}},
        {"node_cpu_scaling_frequency_hertz", {"cpu"}}}},
  };
  // Each collector gets a fresh log and environment, so one case's log entries cannot leak into
  // another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collector);
    TestLog log;
    EXPECT_EQ(shapes(c.collect(nodeEnv(log))), c.want);
  }
}

// Node naming emits one series per meminfo key, starting with MemTotal. Each is named after its
// key and converted to bytes where the key carries a kB unit.
TEST(NodeNaming, MemoryHasOneSeriesPerKeyInBytesAndCountsAsWritten) {
  TestLog log;
  auto mem = NewMemoryMetricSource(nodeEnv(log));
  ASSERT_NE(mem, nullptr);
  MetricBatch batch = mem->collectMemoryMetrics();
  // 34 is the fixture's key count. The derived gauges of the halvern naming, such as used, are
  // absent here, so the count is keys only.
  ASSERT_EQ(batch.size(), 34u);  // the fixture's keys; none of the agent's own gauges
  for (const TimeSeries& ts : batch) test::expectShape(ts, {});
  auto at = [&](const char* name) { return test::value(test::findSeries(batch, name)); };
  EXPECT_EQ(test::metricName(batch.front()), "node_memory_MemTotal_bytes");
  // Kilobyte keys are multiplied by 1024: 16311684 kB gives 16703164416 bytes. Exact equality
  // holds because every product here stays below 2^53.
  EXPECT_EQ(at("node_memory_MemTotal_bytes"), 16311684.0 * 1024);
  EXPECT_EQ(at("node_memory_Active_anon_bytes"), 3671676.0 * 1024);
  EXPECT_EQ(at("node_memory_Committed_AS_bytes"), 14571736.0 * 1024);
  EXPECT_EQ(at("node_memory_VmallocTotal_bytes"), 34359738367.0 * 1024);
  // Keys without a unit are counts, neither scaled nor named bytes.
  EXPECT_EQ(at("node_memory_HugePages_Total"), 0.0);
  EXPECT_EQ(test::findSeries(batch, "node_memory_HugePages_Total_bytes"), nullptr);
}

// meminfoNodeStem turns a meminfo key with its colon into a stem without the node_ prefix.
// Parentheses become an underscore and vanish, so Active(anon): gives memory_Active_anon_bytes.
// The kilobytes flag decides the _bytes suffix. A key with a hyphen, or with nothing before the
// colon, returns false.
TEST(NodeNaming, MeminfoKeysToNames) {
  struct Case {
    std::string_view key;
    bool kilobytes;
    const char* want;  // nullptr: no valid name
  };
  const Case cases[] = {
      {"MemTotal:", true, "memory_MemTotal_bytes"},
      {"Active(anon):", true, "memory_Active_anon_bytes"},
      {"Inactive(file):", true, "memory_Inactive_file_bytes"},
      {"HugePages_Total:", false, "memory_HugePages_Total"},
      {"NFS_Unstable:", true, "memory_NFS_Unstable_bytes"},
      {"Odd-Key:", true, nullptr},
      {":", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    std::string out;
    // When it returns false, out is not checked, so its content then does not matter.
    const bool ok = meminfoNodeStem(c.key, c.kilobytes, out);
    EXPECT_EQ(ok, c.want != nullptr);
    if (c.want != nullptr) {
      EXPECT_EQ(out, c.want);
    }
  }
}

// Values are compared exactly, so any rounding in unit conversion fails the test. Network counters
// go out unchanged, and the info series carries 1.
TEST(NodeNaming, UnitsAreBaseUnitsAndNetworkCountersKeepTheirValues) {
  TestLog log;
  const CollectorEnv env = nodeEnv(log);
  MetricBatch net = collectOnce(NewNetworkCollector(env));
  EXPECT_EQ(
      test::value(test::findSeries(net, "node_network_receive_errs_total", {{"device", "eth0"}})),
      3.0);
  MetricBatch pressure = collectOnce(NewPressureCollector(env));
  EXPECT_EQ(test::value(test::findSeries(pressure, "node_pressure_cpu_waiting_seconds_total")),
            460.004963);
  MetricBatch system = collectOnce(NewSystemCollector(env, fixedUname));
  EXPECT_EQ(test::value(test::findSeries(system, "node_time_seconds")), 1000.9);
  const TimeSeries* uname = test::findSeries(system, "node_uname_info");
  ASSERT_NE(uname, nullptr);
  EXPECT_EQ(test::label(*uname, "nodename"), "web1");
  EXPECT_EQ(test::label(*uname, "version"), "#1 SMP");
  EXPECT_EQ(uname->samples[0].value, 1.0);
}

// Labels marked kHalvern appear only in the halvern naming, those marked kNode only in the node
// naming, and unmarked ones in both. Order is kept, so labels[2], after __name__ and a, is the
// naming's own label.
TEST(SeriesBuilder, NamingDecidesNameUnitAndLabelsOnlyForNamedSeries) {
  const LabelRef labels[] = {{"a", "1"},
                             {"h", "only halvern", LabelIn::kHalvern},
                             {"n", "only node", LabelIn::kNode},
                             {"z", "2"}};
  // The halvern name, the node name, and the unit of the value passed to add.
  const MetricName kb{"mem_kilobytes", "mem_bytes", Unit::kKilobytes};
  // This has no node name, so under node naming add returns false and appends nothing; that is why
  // n holds one series.
  const MetricName halvernOnly{.halvern = "uptime_seconds", .node = {}};

  SeriesBuilder halvern("pre_", "host", test::fixedWallTime, MetricsNaming::kHalvern);
  MetricBatch h;
  EXPECT_TRUE(halvern.add(h, kb, labels, 3));
  EXPECT_TRUE(halvern.add(h, halvernOnly, {}, 5));
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(test::metricName(h[0]), "pre_mem_kilobytes");
  EXPECT_EQ(h[0].samples[0].value, 3.0);
  EXPECT_EQ(h[0].labels[2].name, "h");
  test::expectShape(h[0], {"a", "h", "z"}, "host");

  SeriesBuilder node("pre_", "host", test::fixedWallTime, MetricsNaming::kNode);
  MetricBatch n;
  EXPECT_TRUE(node.add(n, kb, labels, 3));
  EXPECT_FALSE(node.add(n, halvernOnly, {}, 5));
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(test::metricName(n[0]), "node_mem_bytes");
  // Only the node naming converts kilobytes to bytes, turning 3 into 3072, and it drops the pre_
  // prefix for node_. The halvern series keeps 3 and the prefix.
  EXPECT_EQ(n[0].samples[0].value, 3.0 * 1024);
  EXPECT_EQ(n[0].labels[2].name, "n");
  test::expectShape(n[0], {"a", "n", "z"}, "host");

  // The agent's own series keep the prefix and every label in both namings.
  TimeSeries own = node.createMetric("agent_up", labels, 1);
  // createMetric applies neither naming's names nor its label filter: even under node naming the
  // name keeps pre_ and all four labels stay.
  EXPECT_EQ(test::metricName(own), "pre_agent_up");
  test::expectShape(own, {"a", "h", "n", "z"}, "host");
}

// The configured strings node and halvern select the two namings.
TEST(MetricsNaming, ConfiguredValues) {
  EXPECT_EQ(metricsNamingOf("node"), MetricsNaming::kNode);
  EXPECT_EQ(metricsNamingOf("halvern"), MetricsNaming::kHalvern);
}

}  // namespace
}  // namespace halvern
