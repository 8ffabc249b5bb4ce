// /proc/net/sockstat and sockstat6: a failure has a message; a reading's protocol names point
// into the text, and it survives a final line end and being written out again and read back.
#include <string>

#include "fuzz_check.h"
#include "procfs/sockstat.h"

namespace {

using halvern::procfs::Sockstat;

bool same(const Sockstat& a, const Sockstat& b) {
  if (a.socketsUsed != b.socketsUsed || a.protocols.size() != b.protocols.size()) return false;
  for (std::size_t i = 0; i < a.protocols.size(); ++i) {
    const auto& x = a.protocols[i];
    const auto& y = b.protocols[i];
    if (x.protocol != y.protocol || x.inuse != y.inuse || x.orphan != y.orphan || x.tw != y.tw ||
        x.alloc != y.alloc || x.mem != y.mem || x.memory != y.memory) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvern::procfs::parseSockstat;
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto stat = parseSockstat(text);
  if (!stat) {
    FUZZ_CHECK(!stat.error().text().empty());
    return 0;
  }
  for (const auto& p : stat->protocols) {
    FUZZ_CHECK(halvern::fuzz::within(p.protocol, text) && !p.protocol.empty());
  }
  const std::string ended = std::string(text) + "\n";  // outlives the names read from it
  auto again = parseSockstat(ended);
  FUZZ_CHECK(again.ok() && same(*again, *stat));

  std::string written;
  if (stat->socketsUsed) written += "sockets: used " + std::to_string(*stat->socketsUsed) + "\n";
  for (const auto& p : stat->protocols) {
    std::string line = std::string(p.protocol) + ":";
    auto add = [&line](const char* key, const std::optional<std::int64_t>& v) {
      if (v) line += std::string(" ") + key + " " + std::to_string(*v);
    };
    add("inuse", p.inuse);
    add("orphan", p.orphan);
    add("tw", p.tw);
    add("alloc", p.alloc);
    add("mem", p.mem);
    add("memory", p.memory);
    if (line.back() == ':') line += " other 0";  // a line needs one pair
    written += line + "\n";
  }
  auto reread = parseSockstat(written);
  FUZZ_CHECK(reread.ok());
  // A "sockets" line's other keys are not kept: compare the rest.
  FUZZ_CHECK(same(*reread, *stat));
  return 0;
}
