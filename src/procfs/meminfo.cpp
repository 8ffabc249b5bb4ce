/*
 * Parses /proc/meminfo line by line into key, value and unit entries, and looks a value up by key,
 * scanning from the end.
 */
#include "procfs/meminfo.h"

#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

std::optional<std::uint64_t> MeminfoReading::get(std::string_view key) const {
  // Scanning in reverse makes a repeated key return its last line's value; each lookup is linear
  // in the entry count.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return std::nullopt;
}

Result<MeminfoReading> parseMeminfo(std::string_view text) {
  MeminfoReading out;
  std::vector<std::string_view> fields;
  Error err = forEachLine(
      text,
      [&](std::string_view line) -> Error {
        splitFields(line, fields);
        if (fields.size() < 2) return Error::make("malformed meminfo line: " + quote(line));
        std::uint64_t value = 0;
        if (Error bad = parseNumber(fields[1], value)) {
          return Error::wrap("invalid meminfo line " + quote(line), bad);
        }
        // Only a third field of exactly "kB" sets the flag; "HugePages_Total: 5" has no third
        // field, so its value stays a count.
        out.entries.push_back(
            MeminfoEntry{fields[0], value, fields.size() > 2 && fields[2] == "kB"});
        return {};
      },
      kNoLineLimit);
  if (err) return err;
  return out;
}

}  // namespace halvern::procfs
