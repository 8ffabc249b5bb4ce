/*
 * Hands the IPv4 file to the netstat parser and reads the IPv6 file line by line, splitting each
 * name at its first "6" into protocol and statistic.
 */
#include "procfs/snmp.h"

#include <vector>

#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

Result<NetStatistics> parseSnmp(std::string_view text) { return parseNetstat(text); }

Result<NetStatistics> parseSnmp6(std::string_view text) {
  NetStatistics out;
  std::vector<std::string_view> fields;
  Error err = forEachLine(text, [&](std::string_view line) -> Error {
    splitFields(line, fields);
    if (fields.empty()) return {};
    if (fields.size() != 2) return Error::make("malformed snmp6 line: " + quote(line));
    const std::size_t six = fields[0].find('6');
    if (six == std::string_view::npos) return {};
    // For "Ip6InReceives" the "6" is at index 2, which gives "Ip6" and "InReceives"; a bare
    // "Icmp6" ends at its "6" and fails.
    if (six + 1 == fields[0].size()) {
      return Error::make("malformed snmp6 line, no statistic: " + quote(line));
    }
    double v = 0;
    if (Error bad = parseStatisticValue(fields[1], v)) {
      return Error::wrap("invalid snmp6 line " + quote(line), bad);
    }
    out.push_back(NetStatistic{fields[0].substr(0, six + 1), fields[0].substr(six + 1), v});
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace halvern::procfs
