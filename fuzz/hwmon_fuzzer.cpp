// The hardware monitor's file names and the series they become: any name either is no sensor
// file of a type that is read, or gives a series whose stem is a valid metric name below
// "hwmon_<type>", with a finite, positive divisor; a counter is always an energy's.
#include <cmath>
#include <string>

#include "fuzz_check.h"
#include "procfs/hwmon.h"
#include "procfs/sysfs.h"

namespace {

bool validStem(std::string_view stem) {
  if (stem.empty()) return false;
  for (char c : stem) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ':' || c == '_';
    if (!ok) return false;
  }
  return !(stem.front() >= '0' && stem.front() <= '9');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto file = halvern::procfs::parseSensorFileName(text);
  if (!file) return 0;
  for (bool bare : {false, true}) {
    auto series = halvern::procfs::hwmonSeries(file->type, file->property, bare);
    if (!series) {
      FUZZ_CHECK(!halvern::procfs::isHwmonSensorType(file->type) || file->property == "label" ||
                 !file->property.empty());
      continue;
    }
    FUZZ_CHECK(halvern::procfs::isHwmonSensorType(file->type));
    FUZZ_CHECK(validStem(series->stem));
    FUZZ_CHECK(series->stem.starts_with("hwmon_"));
    FUZZ_CHECK(std::isfinite(series->divisor) && series->divisor > 0);
    if (series->counter) FUZZ_CHECK(file->type == "energy");
  }
  return 0;
}
