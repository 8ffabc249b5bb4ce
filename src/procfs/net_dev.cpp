/*
 * Parses /proc/net/dev into one counter entry per interface after two header lines. A
 * name-to-position map makes a repeated interface overwrite its earlier entry in place. The
 * interface thus keeps the position of its first occurrence.
 */
#include "procfs/net_dev.h"

#include <unordered_map>

#include "common/file_util.h"
#include "common/text.h"
#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

Result<std::vector<NetDevLine>> parseNetDev(std::string_view text) {
  std::vector<NetDevLine> out;
  std::unordered_map<std::string_view, std::size_t> index;
  std::vector<std::string_view> fields;
  int headers = 2;
  Error err = forEachLine(text, [&](std::string_view line) -> Error {
    if (headers > 0) {
      --headers;
      return {};
    }
    // The last colon separates the name from the counters, so a name that itself contains a colon
    // stays whole.
    std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) return Error::make("invalid net/dev line, missing colon");
    NetDevLine dev;
    dev.name = trimSpace(line.substr(0, colon));
    if (dev.name.empty()) return Error::make("invalid net/dev line, empty interface name");
    splitFields(line.substr(colon + 1), fields);
    for (std::size_t i = 0; i < kNetDevCounterCount; ++i) {
      // Fewer than sixteen counters fail; fields beyond the sixteenth are ignored.
      if (i == fields.size()) return Error::make("invalid net/dev line, missing fields");
      if (Error bad = parseNumber(fields[i], dev.counters[i])) {
        return Error::wrap("invalid net/dev line for " + quote(dev.name), bad);
      }
    }
    // The map's keys are views into text, like dev.name, so they stay valid for the whole parse.
    auto [it, fresh] = index.try_emplace(dev.name, out.size());
    if (fresh) {
      out.push_back(dev);
    } else {
      out[it->second] = dev;
    }
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace halvern::procfs
