/*
 * Parses /proc/stat in one pass. Lines whose first field starts with "cpu" become CPUStat arrays
 * converted from ticks to seconds: the bare "cpu" line fills total, and numbered lines go to cpus.
 * Other lines are matched against a table of member pointers that stores the listed counters.
 */
#include "procfs/stat.h"

#include <algorithm>

#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

namespace {

Error lineError(std::string_view line, Error cause) {
  return Error::wrap("invalid CPU line " + quote(line), std::move(cause));
}

struct CounterLine {
  std::string_view name;
  std::optional<std::uint64_t> StatReading::*field;
};
constexpr CounterLine kCounterLines[] = {
    {"ctxt", &StatReading::contextSwitches},
    {"intr", &StatReading::interrupts},
    {"btime", &StatReading::bootTime},
    {"processes", &StatReading::forks},
    {"procs_running", &StatReading::procsRunning},
    {"procs_blocked", &StatReading::procsBlocked},
};

}  // namespace

Result<StatReading> parseStat(std::string_view text) {
  StatReading out;
  std::vector<std::string_view> fields;
  std::int64_t highest = 0;  // the highest CPU number in out.cpus, when there is one
  Error err = forEachLine(
      text,
      [&](std::string_view line) -> Error {
        splitFields(line, fields);
        if (fields.size() < 2) return {};
        if (!fields[0].starts_with("cpu")) {
          for (const CounterLine& c : kCounterLines) {
            if (fields[0] != c.name) continue;
            std::uint64_t value = 0;
            if (Error bad = parseNumber(fields[1], value)) {
              return Error::wrap("invalid " + std::string(c.name) + " line", bad);
            }
            out.*c.field = value;
            // The counter names differ, so matching stops at the first hit; a repeated counter
            // line overwrites the earlier value.
            break;
          }
          return {};
        }
        CPUStat stat{};
        // At most ten figures are read. A line with 7 values fills kUser through kSteal and leaves
        // the rest 0, and at 100 ticks per second 12345 ticks becomes 123.45 seconds.
        const std::size_t n = std::min<std::size_t>(fields.size() - 1, kCPUFieldCount);
        for (std::size_t i = 0; i < n; ++i) {
          double ticks = 0;
          if (Error bad = parseNumber(fields[i + 1], ticks)) return lineError(line, bad);
          stat[i] = ticks / kUserHz;
        }
        // The text after "cpu" is the number; an empty one marks the total line, and anything that
        // is not a signed decimal fails.
        std::string_view number = fields[0].substr(3);
        if (number.empty()) {
          out.total = stat;
          return {};
        }
        std::int64_t cpu = 0;
        if (Error bad = parseNumber(number, cpu)) return lineError(line, bad);
        // The kernel lists CPUs in ascending order, so a number not above the highest so far is
        // rare: only then search. Comparing with the last entry alone would miss a repeat that
        // follows a smaller number.
        if (!out.cpus.empty() && cpu <= highest) {
          // For the CPUs 0, 1, 0, the third line finds 0 not above 1 and replaces the first entry
          // instead of appending.
          auto it = std::find_if(out.cpus.begin(), out.cpus.end(),
                                 [cpu](const auto& e) { return e.first == cpu; });
          if (it != out.cpus.end()) {
            it->second = stat;
            return {};
          }
        }
        out.cpus.emplace_back(cpu, stat);
        // The first entry sets highest outright, so a negative first number is not measured
        // against the initial 0.
        highest = out.cpus.size() == 1 ? cpu : std::max(highest, cpu);
        return {};
      },
      kNoLineLimit);
  if (err) return err;
  return out;
}

}  // namespace halvern::procfs
