#include "collector/system_collector.h"
#include "collector/registry.h"

#include <sys/utsname.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "procfs/uptime_loadavg.h"

namespace halvern {

// The short form: no texts around collecting, and an empty batch is still offered.
const CollectorTexts kSystemTexts{
    .start = "Starting system metrics collection",
    .stop = "Stopping system metrics collection",
    .collected = {},
    .empty = {},
    .sent = "Sent system metrics",
    .full = "System metrics channel full, dropping metrics",
};

namespace {

template <std::size_t N>
std::string cField(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

}  // namespace

Result<Uname> systemUname() {
  struct utsname u {};
  if (::uname(&u) != 0) return Error::fromErrno(errno, "uname", "");
  return Uname{cField(u.sysname),  cField(u.release),  cField(u.version),
               cField(u.machine),  cField(u.nodename), cField(u.domainname)};
}

SystemCollector::SystemCollector(const CollectorEnv& env, UnameFn uname)
    : series_(env.seriesBuilder()),
      clock_(env.clock ? env.clock : WallClock([] { return std::chrono::system_clock::now(); })),
      uname_(uname ? std::move(uname) : UnameFn(systemUname)),
      root_(env.procRoot) {}

Result<double> SystemCollector::getUptime() {
  return root_.parse("uptime", text_, procfs::kWholeFile, procfs::parseUptime);
}

Result<double> SystemCollector::getBootTime() {
  auto uptime = getUptime();
  if (!uptime) return uptime.error();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch());
  return static_cast<double>(now.count()) - *uptime;
}

Result<std::array<double, 3>> SystemCollector::getLoadAverage() {
  return root_.parse("loadavg", text_, procfs::kWholeFile, procfs::parseLoad);
}

MetricBatch SystemCollector::collectSystemMetrics() {
  MetricBatch batch;
  batch.reserve(6);
  if (auto uptime = getUptime()) {
    batch.push_back(series_.createMetric("system_uptime_seconds", {}, *uptime));
  }
  if (auto load = getLoadAverage()) {
    batch.push_back(series_.createMetric("system_load1", {}, (*load)[0]));
    batch.push_back(series_.createMetric("system_load5", {}, (*load)[1]));
    batch.push_back(series_.createMetric("system_load15", {}, (*load)[2]));
  }
  if (auto boot = getBootTime()) {
    batch.push_back(series_.createMetric("system_boot_time_seconds", {}, *boot));
  }
  if (auto u = getUname()) {
    batch.push_back(series_.createMetric("system_info",
                                         {{"os", "linux"},
                                          {"platform_family", "linux"},
                                          {"host_id", ""},
                                          {"platform", u->sysname},
                                          {"platform_version", u->release},
                                          {"kernel_version", u->release},
                                          {"kernel_arch", u->machine}},
                                         1));
  }
  return batch;
}

std::unique_ptr<PeriodicCollector> NewSystemCollector(const CollectorEnv& env, UnameFn uname) {
  return std::make_unique<PeriodicCollector>(
      std::make_unique<SystemCollector>(env, std::move(uname)), kSystemTexts, env);
}

std::unique_ptr<PeriodicCollector> buildSystemCollector(const CollectorEnv& env,
                                                        const Config& config,
                                                        const CollectorContext&) {
  if (!systemCollectorEnabled(config)) {
    env.logger->warn("System collector disabled in configuration");
    return nullptr;
  }
  return NewSystemCollector(env);
}

}  // namespace halvern
