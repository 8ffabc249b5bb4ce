/*
 * Collects the interface of each /proc/net/route line whose destination field is "00000000".
 */
#include "procfs/net_route.h"

#include "procfs/lines.h"

namespace halvern::procfs {

Result<std::vector<std::string_view>> parseDefaultRoutes(std::string_view text) {
  std::vector<std::string_view> out;
  std::vector<std::string_view> fields;
  Error err = forEachLineAfterHeader(text, [&](std::string_view line) -> Error {
    splitFields(line, fields);
    // Lines with fewer than two fields, blank ones included, are skipped rather than failing.
    if (fields.size() >= 2 && fields[1] == "00000000") out.push_back(fields[0]);
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace halvern::procfs
