/*
 * Parses a pressure file into two optional totals, one filled by the "some" line and one by the
 * "full" line. A slot that is already filled marks a repeated kind. Lines of other kinds and
 * fields with other keys are skipped.
 */
#include "procfs/pressure.h"

#include <vector>

#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

Result<Pressure> parsePressure(std::string_view text) {
  std::optional<std::uint64_t> some;
  std::optional<std::uint64_t> full;
  std::vector<std::string_view> fields;
  Error err = forEachLine(text, [&](std::string_view line) -> Error {
    splitFields(line, fields);
    if (fields.empty()) return {};
    // Points at the optional that this line's total will fill.
    std::optional<std::uint64_t>* slot = nullptr;
    if (fields[0] == "some") {
      slot = &some;
    } else if (fields[0] == "full") {
      slot = &full;
    } else {
      return {};
    }
    const std::string where = "invalid pressure line " + quote(line);
    auto lineError = [&](const std::string& what) { return Error::make(where + ": " + what); };
    if (slot->has_value()) return lineError("repeated");
    std::optional<std::uint64_t> total;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      const std::size_t eq = fields[i].find('=');
      if (eq == std::string_view::npos || eq == 0) {
        return lineError("field " + quote(fields[i]) + " is not key=value");
      }
      const std::string_view key = fields[i].substr(0, eq);
      const std::string_view value = fields[i].substr(eq + 1);
      if (key == "total") {
        if (total) return lineError("repeated total");
        std::uint64_t us = 0;
        if (Error bad = parseNumber(value, us)) return Error::wrap(where, bad);
        total = us;
      } else if (key == "avg10" || key == "avg60" || key == "avg300") {
        double avg = 0;
        // The averages are parsed only to validate them; their values are dropped.
        if (Error bad = parseNumber(value, avg)) return Error::wrap(where, bad);
      }
    }
    // Example: "some avg10=0.00 total=123" stores 123, while "some avg10=0.00" fails with "no
    // total".
    if (!total) return lineError("no total");
    *slot = total;
    return {};
  });
  if (err) return err;
  if (!some) return Error::make("no \"some\" line in pressure file");
  // The full total stays nullopt when the file has no "full" line.
  return Pressure{*some, full};
}

}  // namespace halvern::procfs
