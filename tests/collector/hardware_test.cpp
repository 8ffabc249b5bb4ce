// The collectors of /sys hardware figures on the fixture tree: hwmon, thermal zones, cpufreq.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "collector/cpufreq_collector.h"
#include "collector/disk_collector.h"
#include "collector/hwmon_collector.h"
#include "collector/metric_catalog.h"
#include "collector/registry.h"
#include "collector/thermal_collector.h"
#include "procfs/hwmon.h"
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
  // hwmon0's device link names the chip by bus and device; hwmon1 and hwmon2 have no link, only
  // a name. temp2_input and power2_input are not numbers: both are left out. Names, labels and
  // values are what Debian's node exporter 1.5 sends for the same tree (humidity divided by a
  // million as it divides it; alarms, pwm and a fan's divisor as read; the single-value files
  // update_interval, vrm and beep_enable as sensors numbered 0).
  const std::map<std::string, double> want = {
      {"node_hwmon_chip_names{chip=platform_coretemp_0,chip_name=coretemp}", 1},
      {"node_hwmon_fan_rpm{chip=platform_coretemp_0,sensor=fan1}", 1200},
      {"node_hwmon_in_volts{chip=platform_coretemp_0,sensor=in0}", 1.1},
      {"node_hwmon_sensor_label{chip=platform_coretemp_0,sensor=temp1,label=Package id 0}", 1},
      {"node_hwmon_temp_celsius{chip=platform_coretemp_0,sensor=temp1}", 45},
      {"node_hwmon_temp_crit_celsius{chip=platform_coretemp_0,sensor=temp1}", 100},
      {"node_hwmon_update_interval_seconds{chip=platform_coretemp_0,sensor=update_interval0}",
       0.001},
      {"node_hwmon_chip_names{chip=acpi_tz,chip_name=acpi_tz}", 1},
      {"node_hwmon_temp_celsius{chip=acpi_tz,sensor=temp1}", 27.8},
      {"node_hwmon_chip_names{chip=nct6775,chip_name=nct6775}", 1},
      {"node_hwmon_beep_enabled{chip=nct6775,sensor=beep_enable0}", 1},
      {"node_hwmon_cpu_vid_volts{chip=nct6775,sensor=cpu0}", 1.1},
      {"node_hwmon_curr_amps{chip=nct6775,sensor=curr1}", 1.5},
      {"node_hwmon_energy_joule_total{chip=nct6775,sensor=energy1}", 123.456789},
      {"node_hwmon_fan_alarm{chip=nct6775,sensor=fan1}", 0},
      {"node_hwmon_fan_beep_enabled{chip=nct6775,sensor=fan1}", 1},
      {"node_hwmon_fan_div{chip=nct6775,sensor=fan1}", 8},
      {"node_hwmon_fan_rpm{chip=nct6775,sensor=fan1}", 900},
      {"node_hwmon_humidity{chip=nct6775,sensor=humidity1}", 0.0455},
      {"node_hwmon_intrusion_alarm{chip=nct6775,sensor=intrusion0}", 1},
      {"node_hwmon_power_accuracy{chip=nct6775,sensor=power1}", 0.05},
      {"node_hwmon_power_average_interval_seconds{chip=nct6775,sensor=power1}", 1},
      {"node_hwmon_power_cap_watt{chip=nct6775,sensor=power1}", 30},
      {"node_hwmon_power_watt{chip=nct6775,sensor=power1}", 12.5},
      {"node_hwmon_pwm{chip=nct6775,sensor=pwm1}", 128},
      {"node_hwmon_pwm_enable{chip=nct6775,sensor=pwm1}", 2},
      {"node_hwmon_pwm_mode{chip=nct6775,sensor=pwm1}", 1},
      {"node_hwmon_temp_celsius{chip=nct6775,sensor=temp1}", 30},
      {"node_hwmon_temp_max_hyst_celsius{chip=nct6775,sensor=temp1}", 80},
      {"node_hwmon_temp_type{chip=nct6775,sensor=temp1}", 4},
      {"node_hwmon_voltage_regulator_version{chip=nct6775,sensor=vrm0}", 24},
  };
  const std::map<std::string, double> got = flat(hwmon.collectHwmonMetrics());
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    ASSERT_NE(it, got.end()) << key;
    EXPECT_DOUBLE_EQ(it->second, value) << key;
  }
  EXPECT_TRUE(log.sink.entries().empty());
  // The halvern naming: the same stems under the prefix, and the energy is a counter there too.
  HwmonCollector halvern(test::testEnv(log));
  const MetricBatch batch = halvern.collectHwmonMetrics();
  EXPECT_NE(test::findSeries(batch, "halvern_hwmon_power_watt"), nullptr);
  EXPECT_NE(test::findSeries(batch, "halvern_hwmon_energy_joule_total"), nullptr);
  auto family = describeMetric("halvern_hwmon_energy_joule_total");
  ASSERT_TRUE(family.has_value());
  EXPECT_EQ(family->type, exposition::MetricType::kCounter);
}

TEST(HwmonSeries, NamesUnitsAndKindsPerTypeAndAttribute) {
  struct Case {
    std::string_view type, property;
    bool bare;
    std::optional<std::string> stem;  // nothing: no series
    double divisor = 1;
    bool counter = false;
  };
  const Case cases[] = {
      {"temp", "input", false, "hwmon_temp_celsius", 1000},
      {"temp", "input", true, "hwmon_temp_input_celsius", 1000},
      {"temp", "emergency_hyst", false, "hwmon_temp_emergency_hyst_celsius", 1000},
      {"temp", "alarm", false, "hwmon_temp_alarm", 1},
      {"temp", "fault", false, "hwmon_temp_fault", 1},
      {"temp", "beep", false, "hwmon_temp_beep_enabled", 1},
      {"in", "min", false, "hwmon_in_min_volts", 1000},
      {"fan", "target", false, "hwmon_fan_target_rpm", 1},
      {"fan", "pulses", false, "hwmon_fan_pulses", 1},
      {"curr", "crit", false, "hwmon_curr_crit_amps", 1000},
      {"power", "average", false, "hwmon_power_average_watt", 1e6},
      {"power", "average_interval_max", false, "hwmon_power_average_interval_max_seconds", 1000},
      {"energy", "input", false, "hwmon_energy_joule_total", 1e6, true},
      {"humidity", "input", false, "hwmon_humidity", 1e6},
      {"pwm", "", false, "hwmon_pwm", 1},
      {"pwm", "auto_point1.pwm", false, "hwmon_pwm_auto_point1_pwm", 1},  // cleaned
      {"update_interval", "", false, "hwmon_update_interval_seconds", 1000},
      {"vrm", "x", false, std::nullopt},
      {"temp", "label", false, std::nullopt},
      {"name", "", false, std::nullopt},
      {"intrusion", "alarm", false, "hwmon_intrusion_alarm", 1},
      {"freq", "input", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + std::string(c.property));
    auto got = procfs::hwmonSeries(c.type, c.property, c.bare);
    ASSERT_EQ(got.has_value(), c.stem.has_value());
    if (!got) continue;
    EXPECT_EQ(got->stem, *c.stem);
    EXPECT_DOUBLE_EQ(got->divisor, c.divisor);
    EXPECT_EQ(got->counter, c.counter);
    EXPECT_EQ(got->value, procfs::HwmonValue::kScaled);
  }
  EXPECT_EQ(procfs::hwmonSeries("beep_enable", "", false)->value, procfs::HwmonValue::kFlag);
}

TEST(HardwareCollectors, ThermalZonesAndFrequencies) {
  TestLog log;
  ThermalZoneCollector thermal(nodeEnv(log));
  // thermal_zone1's temperature cannot be read. Cooling device 1's current state is -1 (as the
  // powerclamp driver reports it); device 2's state is not a number and it has no maximum: it is
  // left out whole.
  EXPECT_EQ(flat(thermal.collectThermalMetrics()),
            (std::map<std::string, double>{
                {"node_thermal_zone_temp{type=x86_pkg_temp,zone=0}", 52},
                {"node_cooling_device_cur_state{name=0,type=Processor}", 3},
                {"node_cooling_device_max_state{name=0,type=Processor}", 10},
                {"node_cooling_device_cur_state{name=1,type=intel_powerclamp}", -1},
                {"node_cooling_device_max_state{name=1,type=intel_powerclamp}", 50},
            }));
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
  // Cooling devices alone are reason enough for the thermal collector.
  empty.write("class/thermal/cooling_device0/type", "Fan\n");
  EXPECT_NE(buildThermalZoneCollector(nodeEnv(log, empty.str()), config.Collector.ThermalZone),
            nullptr);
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
  const std::map<std::string, double> zones = flat(thermal->source().collect().value());
  EXPECT_EQ(zones.count("node_thermal_zone_temp{type=x86_pkg_temp,exported_zone=0}"), 1u);
  EXPECT_EQ(zones.count("node_thermal_zone_temp{type=x86_pkg_temp,zone=0}"), 0u);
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
