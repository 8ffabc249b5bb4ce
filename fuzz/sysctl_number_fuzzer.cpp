// The one-number /proc/sys files (entropy_avail, poolsize, nf_conntrack_count and _max): a
// failure has a message; a number survives surrounding white space and being written anew.
#include <string>

#include "fuzz_check.h"
#include "procfs/sysctl_number.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvern::procfs::parseSysctlNumber;
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto v = parseSysctlNumber(text);
  if (!v) {
    FUZZ_CHECK(!v.error().text().empty());
    return 0;
  }
  auto again = parseSysctlNumber(" " + std::string(text) + "\n");
  FUZZ_CHECK(again.ok() && *again == *v);
  auto reread = parseSysctlNumber(std::to_string(*v) + "\n");
  FUZZ_CHECK(reread.ok() && *reread == *v);
  return 0;
}
