// The collectors of /sys hardware figures on the fixture tree: hwmon, thermal zones, cpufreq.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "collector/cpufreq_collector.h"
#include "collector/disk_collector.h"
#include "collector/hwmon_collector.h"
#include "collector/registry.h"
#include "collector/thermal_collector.h"
#include "series_matchers.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using test::TestLog;

// name{label=value,...} -> value, labels between __name__ and instance in order.
std::map<std::string, double> flat(const MetricBatch& batch) {
  std::map<std::string, double> out;
  for (const TimeSeries& ts : batch) {
    std::string key = test::metricName(ts) + "{";
    for (std::size_t i = 1; i + 2 < ts.labels.size(); ++i) {
      key += (i > 1 ? "," : "") + ts.labels[i].name + "=" + ts.labels[i].value;
    }
    EXPECT_TRUE(out.emplace(key + "}", ts.samples.at(0).value).second) << "twice: " << key;
  }
  return out;
}

CollectorEnv nodeEnv(TestLog& log, std::string sysRoot = test::fixtureRoot("sys")) {
  CollectorEnv env = test::testEnv(log, test::fixtureRoot(), std::move(sysRoot));
  env.naming = MetricsNaming::kNode;
  return env;
}

TEST(HwmonCollector, ChipsSensorsAndLabelsInBaseUnits) {
  TestLog log;
  HwmonCollector hwmon(nodeEnv(log));
  // hwmon0's device link names the chip by bus and device; hwmon1 has no link, only a name.
  // temp2_input is not a number and update_interval no sensor: both are left out.
  const std::map<std::string, double> want = {
      {"node_hwmon_chip_names{chip=platform_coretemp_0,chip_name=coretemp}", 1},
      {"node_hwmon_fan_rpm{chip=platform_coretemp_0,sensor=fan1}", 1200},
      {"node_hwmon_in_volts{chip=platform_coretemp_0,sensor=in0}", 1.1},
      {"node_hwmon_sensor_label{chip=platform_coretemp_0,sensor=temp1,label=Package id 0}", 1},
      {"node_hwmon_temp_celsius{chip=platform_coretemp_0,sensor=temp1}", 45},
      {"node_hwmon_temp_crit_celsius{chip=platform_coretemp_0,sensor=temp1}", 100},
      {"node_hwmon_chip_names{chip=acpi_tz,chip_name=acpi_tz}", 1},
      {"node_hwmon_temp_celsius{chip=acpi_tz,sensor=temp1}", 27.8},
  };
  EXPECT_EQ(flat(hwmon.collectHwmonMetrics()), want);
  EXPECT_TRUE(log.sink.entries().empty());
}

TEST(HardwareCollectors, ThermalZonesAndFrequencies) {
  TestLog log;
  ThermalZoneCollector thermal(nodeEnv(log));
  // thermal_zone1's temperature cannot be read; cooling devices are not zones.
  EXPECT_EQ(
      flat(thermal.collectThermalMetrics()),
      (std::map<std::string, double>{{"node_thermal_zone_temp{type=x86_pkg_temp,zone=0}", 52}}));
  CpufreqCollector cpufreq(nodeEnv(log));
  EXPECT_EQ(flat(cpufreq.collectCpufreqMetrics()),
            (std::map<std::string, double>{
                {"node_cpu_frequency_max_hertz{cpu=0}", 3.6e9},
                {"node_cpu_frequency_min_hertz{cpu=0}", 8e8},
                {"node_cpu_scaling_frequency_hertz{cpu=0}", 2.1e9},
                {"node_cpu_scaling_frequency_hertz{cpu=1}", 1.8e9},
                {"node_cpu_scaling_frequency_hertz{cpu=10}", 1e6},
            }));
  // The halvern naming: the same stems under the prefix.
  CpufreqCollector halvern(test::testEnv(log));
  EXPECT_EQ(test::metricName(halvern.collectCpufreqMetrics().at(0)),
            "halvern_cpu_frequency_max_hertz");
  EXPECT_TRUE(log.sink.entries().empty());
}

TEST(HardwareCollectors, AHostWithoutTheDirectoriesHasNoSeriesAndNoComplaint) {
  test::TempDir empty;
  TestLog log;
  EXPECT_TRUE(HwmonCollector(nodeEnv(log, empty.str())).collectHwmonMetrics().empty());
  EXPECT_TRUE(ThermalZoneCollector(nodeEnv(log, empty.str())).collectThermalMetrics().empty());
  EXPECT_TRUE(CpufreqCollector(nodeEnv(log, empty.str())).collectCpufreqMetrics().empty());
  // Such a host gets none of the three collectors, so no empty batches travel.
  const Config config = defaultConfig();
  const CollectorEnv env = nodeEnv(log, empty.str());
  EXPECT_EQ(buildHwmonCollector(env, config.Collector.Hwmon), nullptr);
  EXPECT_EQ(buildThermalZoneCollector(env, config.Collector.ThermalZone), nullptr);
  EXPECT_EQ(buildCpufreqCollector(env, config.Collector.Cpufreq), nullptr);
  EXPECT_EQ(log.sink.entries().size(), 3u);
  for (const auto& e : log.sink.entries()) EXPECT_EQ(e.level, LogLevel::Info) << e.message;
  log.sink.clear();
  // A chip directory without any sensor file gives its name only; one without a name either,
  // nothing.
  empty.write("class/hwmon/hwmon3/name", "nct6775\n");
  std::filesystem::create_directories(empty.path() / "class/hwmon/hwmon4");
  EXPECT_EQ(flat(HwmonCollector(nodeEnv(log, empty.str())).collectHwmonMetrics()),
            (std::map<std::string, double>{
                {"node_hwmon_chip_names{chip=nct6775,chip_name=nct6775}", 1}}));
  EXPECT_TRUE(log.sink.entries().empty());
}

TEST(HardwareCollectors, ALabelAStaticLabelHoldsIsSentAsExported) {
  // "zone" is a common static label; thermal zones, network and disk information series carry
  // names that validation does not refuse. The static label keeps its name.
  const Config config = defaultConfig();
  TestLog log;
  CollectorEnv env = nodeEnv(log);
  env.staticLabels = {{"zone", "b"}, {"model", "x"}};
  auto thermal = buildThermalZoneCollector(env, config.Collector.ThermalZone);
  ASSERT_NE(thermal, nullptr);
  EXPECT_EQ(flat(thermal->source().collect().value()),
            (std::map<std::string, double>{
                {"node_thermal_zone_temp{type=x86_pkg_temp,exported_zone=0}", 52}}));
  env.sysRoot = test::fixtureRoot();  // the disk collector reads nothing below it
  auto disk = buildDiskCollector(env, config.Collector.Disk);
  ASSERT_NE(disk, nullptr);
  const MetricBatch batch = disk->source().collect().value();
  const TimeSeries* info = test::findSeries(batch, "node_disk_info");
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(test::label(*info, "exported_model").has_value());
  EXPECT_FALSE(test::label(*info, "model").has_value());
  EXPECT_TRUE(test::label(*info, "serial").has_value());
}

}  // namespace
}  // namespace halvern
