/*
 * Splits each entry line of the ARP table into six blank-separated fields and keeps four of them
 * as views into the given text, which must outlive the result.
 */
#include "procfs/arp.h"

#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

Result<std::vector<ArpEntry>> parseArp(std::string_view text) {
  std::vector<ArpEntry> out;
  std::vector<std::string_view> fields;
  Error err = forEachLineAfterHeader(text, [&](std::string_view line) -> Error {
    splitFields(line, fields);
    if (fields.empty()) return {};
    if (fields.size() != 6) {
      return Error::make("malformed arp line, " + std::to_string(fields.size()) +
                         " fields (6 expected): " + quote(line));
    }
    // Fields 1 and 4, the hardware type and the mask, are dropped.
    out.push_back(ArpEntry{fields[0], fields[3], fields[2], fields[5]});
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace halvern::procfs
