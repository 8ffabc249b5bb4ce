/*
 * Reads host figures from the proc root on each collection (uptime, load averages and boot time)
 * together with uname and the wall clock, and emits them under the halvern or the node metric
 * names through SeriesBuilder. Each reading returns a Result, and a failed one only leaves its
 * series out. getBootTime keeps btime after its first success, and every proc read reuses the one
 * text_ buffer. buildSystemCollector decides from the configuration and the naming whether the
 * collector exists at all.
 */
#include "collector/system_collector.h"

#include <sys/utsname.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "collector/registry.h"
#include "procfs/stat.h"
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

constexpr std::size_t kMaxStatBytes = 1 << 20;

template <std::size_t N>
std::string cField(const char (&field)[N]) {
  // strnlen is bounded by N, so a field that fills its whole array without a terminating zero is
  // cut at the array's end instead of being read past it.
  return std::string(field, strnlen(field, N));
}

}  // namespace

Result<Uname> systemUname() {
  struct utsname u {};
  // A failure carries errno with an empty path, since no file is involved.
  if (::uname(&u) != 0) return Error::fromErrno(errno, "uname", "");
  return Uname{cField(u.sysname), cField(u.release),  cField(u.version),
               cField(u.machine), cField(u.nodename), cField(u.domainname)};
}

// An injected uname function replaces the system call; when env sets no clock, the system clock is
// used.
SystemCollector::SystemCollector(const CollectorEnv& env, UnameFn uname)
    : series_(env.seriesBuilder()),
      clock_(env.clock ? env.clock : WallClock([] { return std::chrono::system_clock::now(); })),
      uname_(uname ? std::move(uname) : UnameFn(systemUname)),
      root_(env.procRoot) {}

Result<double> SystemCollector::getUptime() {
  return root_.parse("uptime", text_, procfs::kWholeFile, procfs::parseUptime);
}

Result<double> SystemCollector::getBootTime() {
  if (bootTime_) return *bootTime_;
  // /proc/stat may be large (one interrupt count per source): it is read until btime is known.
  auto reading = root_.parse("stat", text_, kMaxStatBytes, procfs::parseStat);
  if (!reading) return reading.error();
  // A readable stat without a btime line is an error and is not cached, so the next call reads the
  // file again.
  if (!reading->bootTime) return Error::make("no btime line in /proc/stat");
  bootTime_ = static_cast<double>(*reading->bootTime);
  return *bootTime_;
}

Result<std::array<double, 3>> SystemCollector::getLoadAverage() {
  return root_.parse("loadavg", text_, procfs::kWholeFile, procfs::parseLoad);
}

MetricBatch SystemCollector::collectSystemMetrics() {
  MetricBatch batch;
  batch.reserve(7);
  // The node exporter has no uptime series: its dashboards show time minus boot time.
  if (auto uptime = getUptime()) {
    series_.add(batch, {.halvern = "system_uptime_seconds", .node = {}}, {}, *uptime);
  }
  if (auto load = getLoadAverage()) {
    series_.add(batch, {"system_load1", "load1"}, {}, (*load)[0]);
    series_.add(batch, {"system_load5", "load5"}, {}, (*load)[1]);
    series_.add(batch, {"system_load15", "load15"}, {}, (*load)[2]);
  }
  if (auto boot = getBootTime()) {
    series_.add(batch, {"system_boot_time_seconds", "boot_time_seconds"}, {}, *boot);
  }
  if (auto u = getUname()) {
    // Each label is tagged with the naming it belongs to, so the single call yields system_info or
    // uname_info with its own label set; release feeds three labels.
    constexpr LabelIn h = LabelIn::kHalvern;
    constexpr LabelIn n = LabelIn::kNode;
    series_.add(batch, {"system_info", "uname_info"},
                {{"os", "linux", h},
                 {"platform_family", "linux", h},
                 {"host_id", "", h},
                 {"platform", u->sysname, h},
                 {"platform_version", u->release, h},
                 {"kernel_version", u->release, h},
                 {"kernel_arch", u->machine, h},
                 {"sysname", u->sysname, n},
                 {"release", u->release, n},
                 {"version", u->version, n},
                 {"machine", u->machine, n},
                 {"nodename", u->nodename, n},
                 {"domainname", u->domainname, n}},
                1);
  }
  // This is the time since the epoch, in seconds, as a double, so sub-second precision survives.
  const std::chrono::duration<double> now = clock_().time_since_epoch();
  series_.add(batch, {.halvern = {}, .node = "time_seconds"}, {}, now.count());
  return batch;
}

std::unique_ptr<PeriodicCollector> NewSystemCollector(const CollectorEnv& env, UnameFn uname) {
  return std::make_unique<PeriodicCollector>(
      std::make_unique<SystemCollector>(env, std::move(uname)), kSystemTexts, env);
}

std::unique_ptr<PeriodicCollector> buildSystemCollector(const CollectorEnv& env,
                                                        const SystemConfig& system) {
  // Unset in the file, it follows the naming: the node naming's dashboards need its series.
  const bool enabled =
      system.EnabledSet ? system.Enabled : system.Enabled || env.naming == MetricsNaming::kNode;
  if (!enabled) {
    // Returning null means the caller gets no collector at all, not a disabled one.
    env.logger->warn("System collector disabled in configuration");
    return nullptr;
  }
  return NewSystemCollector(env);
}

}  // namespace halvern
