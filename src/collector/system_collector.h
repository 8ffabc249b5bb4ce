// Host uptime, load averages, boot time and one information series from uname; in the node
// naming the wall clock instead of the uptime, which that naming does not have.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "collector/periodic_collector.h"
#include "common/result.h"
#include "procfs/proc_root.h"

namespace halvern {

extern const CollectorTexts kSystemTexts;

struct Uname {
  std::string sysname;
  std::string release;
  std::string version;
  std::string machine;
  std::string nodename;
  std::string domainname;
};
using UnameFn = std::function<Result<Uname>()>;

// The uname system call; each field cut at its first zero byte.
Result<Uname> systemUname();

// Every reading fails on its own and silently: a failed one only leaves its series out.
class SystemCollector final : public MetricSource {
 public:
  // `uname` empty: the system call.
  explicit SystemCollector(const CollectorEnv& env, UnameFn uname = {});

  std::optional<MetricBatch> collect() override { return collectSystemMetrics(); }

  // Halvern naming: up to six series, uptime, load1, load5, load15, boot time, system_info.
  // Node naming: load1, load5, load15, boot time, uname_info and the wall clock (time_seconds).
  MetricBatch collectSystemMetrics();

  Result<double> getUptime();
  // The kernel's own boot time ("btime" of /proc/stat, whole seconds), which does not move with
  // the moment it is read; read once and kept after the first success.
  Result<double> getBootTime();
  Result<std::array<double, 3>> getLoadAverage();
  Result<Uname> getUname() { return uname_(); }

 private:
  SeriesBuilder series_;
  WallClock clock_;
  UnameFn uname_;
  const procfs::ProcRoot root_;
  std::string text_;  // reused read buffer
  std::optional<double> bootTime_;
};

std::unique_ptr<PeriodicCollector> NewSystemCollector(const CollectorEnv& env, UnameFn uname = {});

}  // namespace halvern
