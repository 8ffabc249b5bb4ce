// /proc/diskstats: every entry comes from a line of 14 to 20 fields, at most one per line, with
// the device name as a field of that line.
#include <algorithm>

#include "fuzz_check.h"
#include "procfs/diskstats.h"
#include "procfs/lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto disks = halvern::procfs::parseDiskStats(text);
  if (!disks) {
    FUZZ_CHECK(!disks.error().text().empty());
    return 0;
  }
  const std::size_t lines =
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  FUZZ_CHECK(disks->size() <= lines);
  for (const halvern::procfs::DiskStats& d : *disks) {
    FUZZ_CHECK(d.fieldCount >= 14 && d.fieldCount <= 20);
    FUZZ_CHECK(!d.device.empty() && text.find(d.device) != std::string_view::npos);
    for (char c : d.device) FUZZ_CHECK(!halvern::procfs::isFieldSpace(c) && c != '\n');
    if (d.fieldCount < 20) FUZZ_CHECK(d.flushTimeMs == 0);
    if (d.fieldCount < 18) FUZZ_CHECK(d.discardTimeMs == 0 && d.flushesCompleted == 0);
  }
  return 0;
}
