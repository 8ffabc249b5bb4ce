/*
 * Helpers for /sys attributes: trimming, integer parsing with a hexadecimal form, splitting
 * hardware-monitor file names, turning device names into label text, and listing a directory in
 * name order. Each works on its arguments alone.
 */
#include "procfs/sysfs.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

std::string_view sysfsText(std::string_view text) {
  while (!text.empty() && isFieldSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isFieldSpace(text.back())) text.remove_suffix(1);
  return text;
}

Result<std::int64_t> parseSysfsInteger(std::string_view text) {
  const std::string_view value = sysfsText(text);
  std::int64_t out = 0;
  if (value.starts_with("0x") || value.starts_with("0X")) {
    // The bits of an unsigned word; a value past INT64_MAX does not fit the result.
    std::uint64_t bits = 0;
    const std::errc ec = parseWholeNumber(value.substr(2), bits, NumberSyntax{.base = 16});
    if (ec != std::errc()) return numberError(value, ec);
    // 0x8000000000000000 fits the unsigned parse but is one past INT64_MAX, so it is reported out
    // of range instead of turning negative; errors quote the value with its prefix.
    if (bits > static_cast<std::uint64_t>(INT64_MAX)) {
      return numberError(value, std::errc::result_out_of_range);
    }
    return static_cast<std::int64_t>(bits);
  }
  if (Error bad = parseNumber(value, out)) return bad;
  return out;
}

Result<SensorFileName> parseSensorFileName(std::string_view name) {
  if (name.empty()) return Error::make("empty sensor file name");
  std::size_t digits = 0;
  while (digits < name.size() && (name[digits] < '0' || name[digits] > '9')) ++digits;
  if (digits == 0) return Error::make("invalid sensor file name " + quote(name));
  SensorFileName out;
  out.type = name.substr(0, digits);
  std::size_t end = digits;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  if (end == digits) {
    // No number: the type may still carry a property after an underscore ("beep_enable" has
    // none, and is its own type, as the node exporter reads it).
    out.sensor = name;
    out.type = name;
    return out;
  }
  // "temp1_input" gives the sensor "temp1" and the property "input"; "in0" has no property, while
  // "temp1x" and "temp1_" fail.
  out.sensor = name.substr(0, end);
  if (end < name.size()) {
    if (name[end] != '_' || end + 1 == name.size()) {
      return Error::make("invalid sensor file name " + quote(name));
    }
    out.property = name.substr(end + 1);
  }
  return out;
}

std::string cleanSensorName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Letters are lowered first so they pass the keep test. Bytes outside ASCII become one '_'
    // each, so a two-byte UTF-8 letter yields two.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_';
    out += keep ? c : '_';
  }
  const std::size_t first = out.find_first_not_of('_');
  // A name made only of underscores, or an empty one, gives an empty result.
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return Error::fromErrno(errno, "open", path);
  std::vector<std::string> names;
  // errno is cleared before each readdir so that a null return can be told apart: the end of the
  // directory leaves it 0, and a failure sets it.
  errno = 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the directory stream is this function's alone
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return Error::fromErrno(errno, "readdir", path);
  // readdir gives no defined order, so sorting keeps the listing the same from call to call.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace halvern::procfs
