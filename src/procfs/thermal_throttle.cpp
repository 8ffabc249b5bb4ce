/*
 * Gathers per-core and per-package thermal throttle counters by listing the cpu<N> directories
 * and, for each one, reading its package and core ids and then its two counters through `sys`. The
 * maps also record what is already known: a key that is present means its counter was read, so
 * later CPUs sharing that key skip the read. A counter whose read failed is tried again at the
 * next sibling. `text` is the one buffer that every read overwrites.
 */
#include "procfs/thermal_throttle.h"

#include <optional>
#include <string_view>

#include "procfs/sysfs.h"

namespace halvern::procfs {
namespace {

std::optional<std::uint64_t> readCount(const ProcRoot& sys, const std::string& path,
                                       std::string& text) {
  if (sys.read(path, text)) return std::nullopt;
  const std::string_view value = sysfsText(text);
  // Unsigned decimal only: parseSysfsInteger would also take a sign or hexadecimal.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  auto n = parseSysfsInteger(value);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

}  // namespace

ThermalThrottles readThermalThrottles(const ProcRoot& sys, std::string& text) {
  ThermalThrottles out;
  auto entries = listDirectory(sys.root() + "/devices/system/cpu");
  if (!entries) return out;
  for (const std::string& entry : *entries) {
    const std::string_view number =
        std::string_view(entry).substr(std::min<std::size_t>(3, entry.size()));
    if (!entry.starts_with("cpu") || number.empty() ||
        number.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const std::string dir = "devices/system/cpu/" + entry;
    auto package = readCount(sys, dir + "/topology/physical_package_id", text);
    if (!package) continue;
    auto core = readCount(sys, dir + "/topology/core_id", text);
    if (!core) continue;
    if (!out.cores.contains({*package, *core})) {
      if (auto n = readCount(sys, dir + "/thermal_throttle/core_throttle_count", text)) {
        out.cores.emplace(std::pair{*package, *core}, *n);
      }
    }
    if (!out.packages.contains(*package)) {
      if (auto n = readCount(sys, dir + "/thermal_throttle/package_throttle_count", text)) {
        out.packages.emplace(*package, *n);
      }
    }
  }
  return out;
}

}  // namespace halvern::procfs
