// The thermal throttle counters of the CPUs, from <sys>/devices/system/cpu/cpu<N>: how often each
// core and each package was slowed down for heat, by the topology the kernel reports.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "procfs/proc_root.h"

namespace halvern::procfs {

struct ThermalThrottles {
  std::map<std::uint64_t, std::uint64_t> packages;  // physical package id -> count
  // (physical package id, core id) -> count
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> cores;
};

// Per "cpu<N>" entry below `sys` (in name order) whose topology/physical_package_id and
// topology/core_id are unsigned decimal numbers: thermal_throttle/core_throttle_count for the
// first CPU of each core, thermal_throttle/package_throttle_count for the first of each package
// (the CPUs of one core or package share the counter). A CPU without a readable topology, and a
// counter that is absent or not such a number, are left out; a core's count is kept even where
// its package has none (some processors have core counters only). `text` is a read buffer.
ThermalThrottles readThermalThrottles(const ProcRoot& sys, std::string& text);

}  // namespace halvern::procfs
