/*
 * Parses pairs of names and values lines into one statistic per field. A flag records whether a
 * names line is waiting for its values. Each line is split into the names or the values vector
 * accordingly, so both stay alive for the pair. A list of protocols already seen rejects
 * duplicates.
 */
#include "procfs/netstat.h"

#include <algorithm>
#include <cstdint>

#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

Error parseStatisticValue(std::string_view field, double& out) {
  // A leading '-' selects the signed parse, so "-1" is accepted, while unsigned values keep their
  // full 64-bit range before conversion to double.
  if (!field.empty() && field[0] == '-') {
    std::int64_t v = 0;
    if (Error err = parseNumber(field, v)) return err;
    out = static_cast<double>(v);
    return {};
  }
  std::uint64_t v = 0;
  if (Error err = parseNumber(field, v)) return err;
  out = static_cast<double>(v);
  return {};
}

Result<NetStatistics> parseNetstat(std::string_view text) {
  NetStatistics out;
  std::vector<std::string_view> names;
  std::vector<std::string_view> values;
  std::vector<std::string_view> seen;
  bool haveNames = false;
  Error err = forEachLine(text, [&](std::string_view line) -> Error {
    // The names must survive until the values line arrives, so the two lines are split into
    // separate vectors.
    std::vector<std::string_view>& fields = haveNames ? values : names;
    splitFields(line, fields);
    if (fields.empty()) return {};
    std::string_view head = fields[0];
    // Both lines are checked: "TcpExt:" passes, while "TcpExt" or a lone ":" fails.
    if (head.size() < 2 || head.back() != ':') {
      return Error::make("malformed line, no protocol: " + quote(line));
    }
    if (!haveNames) {
      haveNames = true;
      return {};
    }
    haveNames = false;
    if (head != names[0]) {
      return Error::make("values line " + quote(head) + " follows the names of " + quote(names[0]));
    }
    if (values.size() != names.size()) {
      // The counts leave out the protocol field: names "TcpExt: A B" and values "TcpExt: 1" report
      // "2 names, 1 values".
      return Error::make("field count mismatch for " + quote(head) + ": " +
                         std::to_string(names.size() - 1) + " names, " +
                         std::to_string(values.size() - 1) + " values");
    }
    std::string_view protocol = head.substr(0, head.size() - 1);
    // The views compared point into text, so equal protocol names match even from different lines.
    if (std::find(seen.begin(), seen.end(), protocol) != seen.end()) {
      return Error::make("protocol " + quote(protocol) + " given twice");
    }
    seen.push_back(protocol);
    for (std::size_t i = 1; i < names.size(); ++i) {
      double v = 0;
      if (Error bad = parseStatisticValue(values[i], v)) {
        return Error::wrap(
            "invalid value of " + std::string(protocol) + " " + std::string(names[i]), bad);
      }
      out.push_back(NetStatistic{protocol, names[i], v});
    }
    return {};
  });
  if (err) return err;
  // A text that ends right after a names line fails here, after the walk.
  if (haveNames) return Error::make("names of " + quote(names[0]) + " without values");
  return out;
}

}  // namespace halvern::procfs
