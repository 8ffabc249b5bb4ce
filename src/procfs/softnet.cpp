/*
 * Parses softnet_stat one line per CPU, reading the first three hexadecimal columns and, when a
 * line has at least thirteen columns, the thirteenth as the CPU number.
 */
#include "procfs/softnet.h"

#include "procfs/hex_number.h"
#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

Result<std::vector<SoftnetCpu>> parseSoftnet(std::string_view text) {
  std::vector<SoftnetCpu> out;
  std::vector<std::string_view> fields;
  Error err = forEachLine(text, [&](std::string_view line) -> Error {
    splitFields(line, fields);
    if (fields.empty()) return {};
    if (fields.size() < 9) {
      return Error::make("malformed softnet line, " + std::to_string(fields.size()) +
                         " columns (at least 9 expected): " + quote(line));
    }
    SoftnetCpu cpu;
    // The default is the line's position among the lines kept so far: the third data line gets 2
    // unless its thirteenth column overrides it.
    cpu.cpu = static_cast<std::uint32_t>(out.size());
    Error bad = parseHexNumber(fields[0], cpu.processed);
    if (!bad) bad = parseHexNumber(fields[1], cpu.dropped);
    if (!bad) bad = parseHexNumber(fields[2], cpu.timeSqueezed);
    // Lines of 9 to 12 columns keep the position as their number.
    if (!bad && fields.size() >= 13) bad = parseHexNumber(fields[12], cpu.cpu);
    if (bad) return Error::wrap("invalid softnet line " + quote(line), bad);
    out.push_back(cpu);
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace halvern::procfs
