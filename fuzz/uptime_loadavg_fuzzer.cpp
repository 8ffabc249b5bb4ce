// /proc/uptime and /proc/loadavg: the same text through both parsers; a failure has a message,
// and a load reading agrees with the uptime parser on its first field.
#include "fuzz_check.h"
#include "procfs/uptime_loadavg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto uptime = halvern::procfs::parseUptime(text);
  if (!uptime) FUZZ_CHECK(!uptime.error().text().empty());
  auto load = halvern::procfs::parseLoad(text);
  if (!load) {
    FUZZ_CHECK(!load.error().text().empty());
    return 0;
  }
  // Both read the first field as the same kind of number.
  FUZZ_CHECK(uptime.ok() && halvern::fuzz::sameBits(*uptime, (*load)[0]));
  return 0;
}
