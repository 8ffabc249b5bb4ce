// /proc/net/arp: a failure has a message; every entry's fields point into the text and are
// non-empty, and a final line end changes nothing.
#include <string>

#include "fuzz_check.h"
#include "procfs/arp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvern::procfs::parseArp;
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto entries = parseArp(text);
  if (!entries) {
    FUZZ_CHECK(!entries.error().text().empty());
    return 0;
  }
  for (const auto& e : *entries) {
    for (std::string_view f : {e.ipAddress, e.hwAddress, e.flags, e.device}) {
      FUZZ_CHECK(!f.empty() && halvern::fuzz::within(f, text));
    }
  }
  auto again = parseArp(std::string(text) + "\n");
  FUZZ_CHECK(again.ok() && again->size() == entries->size());
  return 0;
}
