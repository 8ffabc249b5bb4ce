#include "collector/registry.h"

namespace halvern {

const std::vector<CollectorFactory>& collectorFactories() {
  static const std::vector<CollectorFactory> all = {
      {"cpu", 100, buildCPUCollector},          {"memory", 100, buildMemoryCollector},
      {"disk", 100, buildDiskCollector},        {"filesystem", 100, buildFilesystemCollector},
      {"network", 100, buildNetworkCollector},  {"system", 50, buildSystemCollector},
      {"pressure", 50, buildPressureCollector}, {"vmstat", 50, buildVmstatCollector},
      {"hwmon", 50, buildHwmonCollector},       {"thermal_zone", 50, buildThermalZoneCollector},
      {"cpufreq", 50, buildCpufreqCollector},   {"textfile", 100, buildTextfileCollector},
      {"status", 50, buildStatusCollector},
  };
  return all;
}

}  // namespace halvern
