// Protocol statistics tables (/proc/net/netstat, /proc/net/snmp): a failure has a message; a
// reading's names point into the text, survives a final line end, and is read back the same
// from the kernel's layout written anew.
#include <map>
#include <string>

#include "fuzz_check.h"
#include "procfs/netstat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvern::procfs::NetStatistics;
  using halvern::procfs::parseNetstat;
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto stats = parseNetstat(text);
  if (!stats) {
    FUZZ_CHECK(!stats.error().text().empty());
    return 0;
  }
  auto same = [](const NetStatistics& a, const NetStatistics& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].protocol != b[i].protocol || a[i].name != b[i].name ||
          !halvern::fuzz::sameBits(a[i].value, b[i].value)) {
        return false;
      }
    }
    return true;
  };
  for (const auto& s : *stats) {
    FUZZ_CHECK(halvern::fuzz::within(s.protocol, text) && halvern::fuzz::within(s.name, text));
    FUZZ_CHECK(!s.protocol.empty() && !s.name.empty());
  }
  const std::string ended = std::string(text) + "\n";
  auto again = parseNetstat(ended);
  FUZZ_CHECK(again.ok() && same(*again, *stats));

  // One names line and one values line per protocol, in the order read; the values as integers
  // of the same double (every double the parser makes came from a 64-bit integer).
  std::string written;
  std::size_t i = 0;
  while (i < stats->size()) {
    const std::string_view protocol = (*stats)[i].protocol;
    std::string names = std::string(protocol) + ":";
    std::string values = names;
    for (; i < stats->size() && (*stats)[i].protocol == protocol; ++i) {
      names += " " + std::string((*stats)[i].name);
      const double v = (*stats)[i].value;
      // 2^64 - 1 and its neighbours become the double 2^64, which no integer type holds.
      if (v >= 18446744073709551616.0) {
        values += " 18446744073709551615";
      } else {
        values += " " + (v < 0 ? std::to_string(static_cast<long long>(v))
                               : std::to_string(static_cast<unsigned long long>(v)));
      }
    }
    written += names + "\n" + values + "\n";
  }
  auto reread = parseNetstat(written);
  FUZZ_CHECK(reread.ok() && same(*reread, *stats));
  return 0;
}
