// /proc/net/dev: interface names are non-empty, trimmed, unique and point into the text, and a
// reused vector ends up the same as a fresh one.
#include <set>
#include <vector>

#include "fuzz_check.h"
#include "procfs/net_dev.h"
#include "procfs/proc_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvern::procfs::NetDevLine;
  const std::string_view text = halvern::fuzz::asText(data, size);
  std::vector<NetDevLine> fresh;
  halvern::Error err = halvern::procfs::parseNetDev(text, fresh);
  if (err) {
    FUZZ_CHECK(!err.text().empty());
    return 0;
  }
  std::set<std::string_view> names;
  for (const NetDevLine& dev : fresh) {
    FUZZ_CHECK(!dev.name.empty() && halvern::fuzz::within(dev.name, text));
    FUZZ_CHECK(!halvern::procfs::isFieldSpace(dev.name.front()));
    FUZZ_CHECK(!halvern::procfs::isFieldSpace(dev.name.back()));
    FUZZ_CHECK(names.insert(dev.name).second);
  }

  std::vector<NetDevLine> reused;
  (void)halvern::procfs::parseNetDev(text.substr(size / 2), reused);
  FUZZ_CHECK(!halvern::procfs::parseNetDev(text, reused));
  FUZZ_CHECK(reused.size() == fresh.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    FUZZ_CHECK(reused[i].name == fresh[i].name && reused[i].counters == fresh[i].counters);
  }
  return 0;
}
