#include "collector/registry.h"

namespace halvern {

const std::vector<CollectorFactory>& collectorFactories() {
  static const std::vector<CollectorFactory> all = {
      {"cpu", 100, buildCPUCollector},
      {"memory", 100, buildMemoryCollector},
      {"disk", 100, buildDiskCollector},
      {"filesystem", 100, buildFilesystemCollector},
      {"network", 100, buildNetworkCollector},
      {"system", 50, buildSystemCollector},
      {"pressure", 50, buildPressureCollector},
      {"vmstat", 50, buildVmstatCollector},
      {"netstat", 50, buildNetstatCollector},
      {"sockstat", 50, buildSockstatCollector},
      {"softnet", 50, buildSoftnetCollector},
      {"conntrack", 50, buildConntrackCollector},
      {"arp", 50, buildArpCollector},
      {"filefd", 50, buildFilefdCollector},
      {"entropy", 50, buildEntropyCollector},
      {"timex", 50, buildTimexCollector},
      {"textfile", 100, buildTextfileCollector},
      {"status", 50, buildStatusCollector},
  };
  return all;
}

}  // namespace halvern
