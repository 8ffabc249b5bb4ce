#include "procfs/net_dev.h"

#include <unordered_map>

#include "common/file_util.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

Error parseNetDev(std::string_view text, std::vector<NetDevLine>& out) {
  out.clear();
  std::unordered_map<std::string_view, std::size_t> index;
  LineCursor lines(text);
  std::string_view line;
  for (int header = 0; header < 2; ++header) {
    if (!lines.next(line)) return {};
  }
  while (lines.next(line)) {
    std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) return Error::make("invalid net/dev line, missing colon");
    NetDevLine dev;
    dev.name = trimSpace(line.substr(0, colon));
    if (dev.name.empty()) return Error::make("invalid net/dev line, empty interface name");
    FieldCursor fields(line.substr(colon + 1));
    std::string_view field;
    for (std::size_t i = 0; i < kNetDevCounterCount; ++i) {
      if (!fields.next(field)) return Error::make("invalid net/dev line, missing fields");
      if (Error err = parseNumber(field, dev.counters[i])) {
        return Error::wrap("invalid net/dev line for " + quote(dev.name), err);
      }
    }
    auto [it, fresh] = index.try_emplace(dev.name, out.size());
    if (fresh) {
      out.push_back(dev);
    } else {
      out[it->second] = dev;
    }
  }
  return {};
}

}  // namespace halvern::procfs
