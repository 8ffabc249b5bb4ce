// /proc/net/softnet_stat: a failure has a message; a reading survives a final line end and being
// written out again in the kernel's layout (with the CPU column) and read back.
#include <cstdio>
#include <string>

#include "fuzz_check.h"
#include "procfs/softnet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvern::procfs::parseSoftnet;
  using halvern::procfs::SoftnetCpu;
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto cpus = parseSoftnet(text);
  if (!cpus) {
    FUZZ_CHECK(!cpus.error().text().empty());
    return 0;
  }
  auto same = [](const std::vector<SoftnetCpu>& a, const std::vector<SoftnetCpu>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].cpu != b[i].cpu || a[i].processed != b[i].processed ||
          a[i].dropped != b[i].dropped || a[i].timeSqueezed != b[i].timeSqueezed) {
        return false;
      }
    }
    return true;
  };
  auto again = parseSoftnet(std::string(text) + "\n");
  FUZZ_CHECK(again.ok() && same(*again, *cpus));

  std::string written;
  for (const SoftnetCpu& c : *cpus) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "%08x %08x %08x 00000000 00000000 00000000 00000000 00000000 00000000 "
                  "00000000 00000000 00000000 %08x 00000000 00000000\n",
                  c.processed, c.dropped, c.timeSqueezed, c.cpu);
    written += line;
  }
  auto reread = parseSoftnet(written);
  FUZZ_CHECK(reread.ok() && same(*reread, *cpus));
  return 0;
}
