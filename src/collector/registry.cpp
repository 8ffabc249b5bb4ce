/*
 * Holds the ordered table of collector factories and turns one configuration into the collectors
 * the agent runs. collectorEnv lays the configuration's shared settings over what the process
 * supplies, and configuredInstance provides the host name when the process leaves it empty.
 * buildCollectors then walks collectorFactories() in table order, stamps each factory's name and
 * capacity into one copy of that environment and calls the factory. It keeps only the collectors
 * that come back non-null. Six entries wrap their collector in withBudget; the others return it as
 * built.
 */
#include "collector/registry.h"

#include "collector/budgeted_source.h"
#include "common/file_util.h"
#include "common/schedule.h"
#include "common/text.h"

namespace halvern {

namespace {

using Env = const CollectorEnv&;
using Context = const CollectorContext&;

// Collectors wrapped in withBudget() collect off the scheduler within a time budget: their work
// grows with what the host holds (neighbours, interfaces, disks, sensors, CPUs), and their sysfs
// reads end in drivers that may take seconds or hang.

}  // namespace

const std::vector<CollectorFactory>& collectorFactories() {
  // A function-local static, built on the first call and returned as the same vector, in the same
  // order, on every later call. The number in each entry is its capacity: 100 for cpu, memory,
  // disk, filesystem, network and textfile, and 50 for the rest.
  static const std::vector<CollectorFactory> all = {
      {"cpu", 100,
       [](Env env, const Config& c, Context) { return buildCPUCollector(env, c.Collector.CPU); }},
      {"memory", 100,
       [](Env env, const Config& c, Context) {
         return buildMemoryCollector(env, c.Collector.Memory);
       }},
      {"disk", 100,
       [](Env env, const Config& c, Context) {
         return withBudget(env, buildDiskCollector(env, c.Collector.Disk));
       }},
      {"filesystem", 100,
       [](Env env, const Config& c, Context) {
         return buildFilesystemCollector(env, c.Collector.Filesystem);
       }},
      {"network", 100,
       [](Env env, const Config& c, Context) {
         return withBudget(env, buildNetworkCollector(env, c.Collector.Network));
       }},
      {"system", 50,
       [](Env env, const Config& c, Context) {
         return buildSystemCollector(env, c.Collector.System);
       }},
      {"pressure", 50,
       [](Env env, const Config& c, Context) {
         return buildPressureCollector(env, c.Collector.Pressure);
       }},
      {"vmstat", 50,
       [](Env env, const Config& c, Context) {
         return buildVmstatCollector(env, c.Collector.Vmstat);
       }},
      {"netstat", 50,
       [](Env env, const Config& c, Context) {
         return buildNetstatCollector(env, c.Collector.Netstat);
       }},
      {"sockstat", 50,
       [](Env env, const Config& c, Context) {
         return buildSockstatCollector(env, c.Collector.Sockstat);
       }},
      {"softnet", 50,
       [](Env env, const Config& c, Context) {
         return buildSoftnetCollector(env, c.Collector.Softnet);
       }},
      {"conntrack", 50,
       [](Env env, const Config& c, Context) {
         return buildConntrackCollector(env, c.Collector.Conntrack);
       }},
      {"arp", 50,
       [](Env env, const Config& c, Context) {
         return withBudget(env, buildArpCollector(env, c.Collector.Arp));
       }},
      {"filefd", 50,
       [](Env env, const Config& c, Context) {
         return buildFilefdCollector(env, c.Collector.Filefd);
       }},
      {"entropy", 50,
       [](Env env, const Config& c, Context) {
         return buildEntropyCollector(env, c.Collector.Entropy);
       }},
      {"timex", 50,
       [](Env env, const Config& c, Context) {
         return buildTimexCollector(env, c.Collector.Timex);
       }},
      {"hwmon", 50,
       [](Env env, const Config& c, Context) {
         return withBudget(env, buildHwmonCollector(env, c.Collector.Hwmon));
       }},
      {"thermal_zone", 50,
       [](Env env, const Config& c, Context) {
         return withBudget(env, buildThermalZoneCollector(env, c.Collector.ThermalZone));
       }},
      {"cpufreq", 50,
       [](Env env, const Config& c, Context) {
         return withBudget(env, buildCpufreqCollector(env, c.Collector.Cpufreq));
       }},
      {"textfile", 100,
       [](Env env, const Config& c, Context) {
         return buildTextfileCollector(env, c.Collector.Textfile);
       }},
      {"status", 50,
       [](Env env, const Config& c, Context context) {
         // The only entry that uses the context, and the only one fed from outside the Collector
         // section: it gets the Varnholt one-time phrase path.
         return buildStatusCollector(env, c.Varnholt.OneTimePhrase, context);
       }},
  };
  return all;
}

CollectorEnv collectorEnv(const Config& config, CollectorEnv process, double phaseUnit) {
  // `process` arrives by value and is moved from, so the caller's own environment is left
  // untouched.
  CollectorEnv env = std::move(process);
  // Interval, prefix, naming, static labels and phase always come from the configuration, whatever
  // the process set.
  env.interval = config.Send.Interval;
  env.prefix = config.MetricsPrefix;
  env.naming = metricsNamingOf(config.MetricsNaming);
  env.staticLabels = config.Labels;
  env.phase = jitterDelay(config.Send.Jitter, phaseUnit);
  // selfProcRoot falls back to /proc only when procRoot itself was empty. The agent's own figures
  // then stay on /proc even when host.proc_path points at a mounted host. A process that sets
  // procRoot keeps its selfProcRoot exactly as given.
  if (env.procRoot.empty()) {
    env.procRoot = config.Host.ProcPath;
    if (env.selfProcRoot.empty()) env.selfProcRoot = "/proc";
  }
  if (env.sysRoot.empty()) env.sysRoot = config.Host.SysPath;
  if (env.udevRoot.empty()) env.udevRoot = config.Host.UdevPath;
  if (env.rootPath.empty()) env.rootPath = config.Host.RootPath;
  // configuredInstance may itself return empty, and then the host name stays empty.
  if (env.hostname.empty()) env.hostname = configuredInstance(config);
  return env;
}

std::string configuredInstance(const Config& config) {
  if (!config.Instance.empty()) {
    // Validation refused a reference that does not expand.
    Result<std::string> instance = expandEnvironment(config.Instance);
    // A failed expansion gives an empty instance rather than an error.
    return instance ? std::move(*instance) : std::string();
  }
  // An empty root, or one made only of slashes ("/", "//"), means the host itself, so no file is
  // read and the result is empty.
  if (config.Host.RootPath.find_first_not_of('/') == std::string::npos) return {};
  std::string text;
  // A truthy result is handled as a failure and gives an empty instance. At most 4096 bytes are
  // read.
  if (readRegularFile(config.Host.RootPath + "/etc/hostname", text, 4096)) return {};
  // Surrounding whitespace, such as the file's trailing newline, is trimmed.
  return std::string(trimSpace(text));
}

std::vector<BuiltCollector> buildCollectors(const CollectorEnv& env, const Config& config,
                                            const CollectorContext& context) {
  std::vector<BuiltCollector> out;
  // One copy serves every factory. Name and capacity are overwritten before each call, so one
  // factory's values never carry into the next.
  CollectorEnv own = env;
  for (const CollectorFactory& factory : collectorFactories()) {
    own.capacity = factory.capacity;
    own.name = factory.name;
    // A null result (switched off, or not buildable) is skipped, so `out` holds only built
    // collectors, in table order. The stored name views a string literal, so it outlives the
    // vector.
    if (auto collector = factory.build(own, config, context)) {
      out.push_back({factory.name, std::move(collector)});
    }
  }
  return out;
}

}  // namespace halvern
