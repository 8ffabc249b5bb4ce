/*
 * Parses a process stat line by dropping everything up to the last closing parenthesis, splitting
 * the rest into fields, and reading five of them as numbers at fixed offsets.
 */
#include "procfs/process_stat.h"

#include <string>
#include <vector>

#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {
namespace {

// Positions after the command name: field 3 (the state) is at 0.
constexpr std::size_t kUtime = 14 - 3;
constexpr std::size_t kStime = 15 - 3;
constexpr std::size_t kStarttime = 22 - 3;
constexpr std::size_t kVsize = 23 - 3;
constexpr std::size_t kRss = 24 - 3;

}  // namespace

Result<ProcessStat> parseProcessStat(std::string_view text) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Error::make("invalid process stat: no command name in parentheses");
  }
  std::vector<std::string_view> fields;
  splitFields(text.substr(close + 1), fields);
  // Index kRss (21) must exist, so at least 22 fields must follow the ")"; the message adds back
  // the pid and the command name, so 20 fields are reported as 22.
  if (fields.size() <= kRss) {
    return Error::make("invalid process stat: " + std::to_string(fields.size() + 2) +
                       " fields, want at least 24");
  }
  ProcessStat out;
  // The first field that fails leaves bad set, so every later parse is skipped and that first
  // error is the one wrapped.
  Error bad;
  if (!bad) bad = parseNumber(fields[kUtime], out.userTicks);
  if (!bad) bad = parseNumber(fields[kStime], out.systemTicks);
  if (!bad) bad = parseNumber(fields[kStarttime], out.startTicks);
  if (!bad) bad = parseNumber(fields[kVsize], out.virtualBytes);
  if (!bad) bad = parseNumber(fields[kRss], out.residentPages);
  if (bad) return Error::wrap("invalid process stat", bad);
  return out;
}

}  // namespace halvern::procfs
