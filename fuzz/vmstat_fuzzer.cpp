// /proc/vmstat: any text either fails with a message or yields each selected name once, each in
// the node exporter's default set, and a final line end changes nothing.
#include <set>
#include <string>

#include "fuzz_check.h"
#include "procfs/vmstat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto reading = halvern::procfs::parseVmstat(text);
  if (!reading) {
    FUZZ_CHECK(!reading.error().text().empty());
    return 0;
  }
  std::set<std::string_view> names;
  for (const auto& [name, value] : reading->selected) {
    FUZZ_CHECK(names.insert(name).second);
    FUZZ_CHECK(halvern::procfs::isDefaultVmstatField(name));
  }
  const std::string ended = std::string(text) + "\n";
  auto again = halvern::procfs::parseVmstat(ended);
  FUZZ_CHECK(again.ok() && again->selected == reading->selected &&
             again->pgfault == reading->pgfault && again->oomKill == reading->oomKill);
  return 0;
}
