/*
 * Scans the status text line by line and reads only the Threads line; threads stays unset when
 * there is none, and a repeated line overwrites it.
 */
#include "procfs/self_status.h"

#include <vector>

#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

Result<SelfStatus> parseSelfStatus(std::string_view text) {
  SelfStatus out;
  std::vector<std::string_view> fields;
  Error err = forEachLine(text, [&](std::string_view line) -> Error {
    if (!line.starts_with("Threads:")) return {};
    splitFields(line, fields);
    std::uint64_t threads = 0;
    // A line such as "Threads:12", with no blank after the colon, passes the prefix test but fails
    // here as malformed.
    if (fields.size() < 2 || fields[0] != "Threads:") {
      return Error::make("malformed status line: " + quote(line));
    }
    if (Error bad = parseNumber(fields[1], threads)) {
      return Error::wrap("invalid status line " + quote(line), bad);
    }
    out.threads = threads;
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace halvern::procfs
