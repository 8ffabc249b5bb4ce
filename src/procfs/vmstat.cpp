/*
 * Scans /proc/vmstat line by line and keeps the lines whose name passes isDefaultVmstatField. Each
 * kept line feeds `selected` and, through the kCounters table of names and member pointers, the
 * five named fields. The field vector is reused across lines. The names in `selected` are views
 * into `text`, which must outlive the result.
 */
#include "procfs/vmstat.h"

#include <algorithm>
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

bool isDefaultVmstatField(std::string_view name) {
  if (name.starts_with("oom_kill") || name.starts_with("pgpg") || name.starts_with("pswp")) {
    return true;
  }
  // The search starts after "pg": "pgmajfault" matches, "pgfree" does not.
  return name.starts_with("pg") && name.find("fault", 2) != std::string_view::npos;
}

Result<Vmstat> parseVmstat(std::string_view text) {
  Vmstat out;
  std::vector<std::string_view> fields;
  Error err = forEachLine(text, [&](std::string_view line) -> Error {
    splitFields(line, fields);
    if (fields.empty()) return {};
    // All five names in kCounters pass this filter, so none of them is skipped here.
    if (!isDefaultVmstatField(fields[0])) return {};
    std::uint64_t selected = 0;
    // parseNumber returns a falsy Error on success; a bad value only leaves the line out of
    // `selected`.
    if (fields.size() >= 2 && !parseNumber(fields[1], selected)) {
      auto it = std::find_if(out.selected.begin(), out.selected.end(),
                             [&](const auto& f) { return f.first == fields[0]; });
      if (it == out.selected.end()) {
        out.selected.emplace_back(fields[0], selected);
      } else {
        it->second = selected;
      }
    }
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
