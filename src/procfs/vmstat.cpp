#include "procfs/vmstat.h"

#include <vector>

#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {
namespace {

struct Counter {
  std::string_view name;
  std::optional<std::uint64_t> Vmstat::*field;
};
constexpr Counter kCounters[] = {
    {"pgfault", &Vmstat::pgfault}, {"pgmajfault", &Vmstat::pgmajfault}, {"pswpin", &Vmstat::pswpin},
    {"pswpout", &Vmstat::pswpout}, {"oom_kill", &Vmstat::oomKill},
};

}  // namespace

Result<Vmstat> parseVmstat(std::string_view text) {
  Vmstat out;
  std::vector<std::string_view> fields;
  Error err = forEachLine(text, [&](std::string_view line) -> Error {
    splitFields(line, fields);
    if (fields.empty()) return {};
    for (const Counter& c : kCounters) {
      if (fields[0] != c.name) continue;
      if (fields.size() < 2) return Error::make("malformed vmstat line: " + quote(line));
      std::uint64_t value = 0;
      if (Error bad = parseNumber(fields[1], value)) {
        return Error::wrap("invalid vmstat line " + quote(line), bad);
      }
      out.*c.field = value;
      break;
    }
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace halvern::procfs
