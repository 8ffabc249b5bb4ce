// /proc/net/dev: interface names are non-empty, trimmed, unique and point into the text.
#include <set>

#include "fuzz_check.h"
#include "procfs/lines.h"
#include "procfs/net_dev.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto devs = halvern::procfs::parseNetDev(text);
  if (!devs) {
    FUZZ_CHECK(!devs.error().text().empty());
    return 0;
  }
  // A set of views: insert returns false in second when a name repeats, which breaks the
  // uniqueness check.
  std::set<std::string_view> names;
  for (const halvern::procfs::NetDevLine& dev : *devs) {
    FUZZ_CHECK(!dev.name.empty() && halvern::fuzz::within(dev.name, text));
    // Blanks at either end mean the parser did not trim the name.
    FUZZ_CHECK(!halvern::procfs::isFieldSpace(dev.name.front()));
    FUZZ_CHECK(!halvern::procfs::isFieldSpace(dev.name.back()));
    FUZZ_CHECK(names.insert(dev.name).second);
  }
  return 0;
}
