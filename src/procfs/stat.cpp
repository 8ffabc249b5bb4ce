#include "procfs/stat.h"

#include <algorithm>

#include "procfs/proc_text.h"

namespace halvern::procfs {

namespace {

Error lineError(std::string_view line, Error cause) {
  return Error::wrap("invalid CPU line " + quote(line), std::move(cause));
}

}  // namespace

Error parseStat(std::string_view text, StatReading& out) {
  out.total.reset();
  out.cpus.clear();
  LineCursor lines(text);
  std::string_view line;
  std::int64_t highest = 0;  // the highest CPU number in out.cpus, when there is one
  while (lines.next(line)) {
    FieldCursor fields(line);
    std::string_view name;
    if (!fields.next(name) || !name.starts_with("cpu")) continue;
    CPUStat stat{};
    std::string_view field;
    std::size_t n = 0;
    for (; n < kCPUFieldCount && fields.next(field); ++n) {
      double ticks = 0;
      if (Error err = parseNumber(field, ticks)) return lineError(line, err);
      stat[n] = ticks / kUserHz;
    }
    if (n == 0) continue;  // a name alone is a line with fewer than two fields

    std::string_view number = name.substr(3);
    if (number.empty()) {
      out.total = stat;
      continue;
    }
    std::int64_t cpu = 0;
    if (Error err = parseNumber(number, cpu)) return lineError(line, err);
    // The kernel lists CPUs in ascending order, so a number not above the highest so far is
    // rare: only then search. Comparing with the last entry alone would miss a repeat that
    // follows a smaller number.
    if (!out.cpus.empty() && cpu <= highest) {
      auto it = std::find_if(out.cpus.begin(), out.cpus.end(),
                             [cpu](const auto& e) { return e.first == cpu; });
      if (it != out.cpus.end()) {
        it->second = stat;
        continue;
      }
    }
    out.cpus.emplace_back(cpu, stat);
    highest = out.cpus.size() == 1 ? cpu : std::max(highest, cpu);
  }
  return {};
}

}  // namespace halvern::procfs
