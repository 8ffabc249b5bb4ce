/*
 * Sums the connection tracker's per-CPU counters by column name. The first non-blank line is the
 * header. It fixes the expected column count, maps each known counter to its position in at, and
 * marks that counter present with 0. Each later line must have that many columns, and every mapped
 * column is read as hexadecimal and added to its counter.
 */
#include "procfs/conntrack.h"

#include <array>
#include <vector>

#include "procfs/hex_number.h"
#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {
namespace {

struct Column {
  std::string_view name;
  // Points to the member the column sums into, so one loop serves all eight counters.
  std::optional<std::uint64_t> ConntrackStat::*field;
};
constexpr std::array<Column, 8> kColumns{{
    {"found", &ConntrackStat::found},
    {"invalid", &ConntrackStat::invalid},
    {"ignore", &ConntrackStat::ignore},
    {"insert", &ConntrackStat::insert},
    {"insert_failed", &ConntrackStat::insertFailed},
    {"drop", &ConntrackStat::drop},
    {"early_drop", &ConntrackStat::earlyDrop},
    {"search_restart", &ConntrackStat::searchRestart},
}};
// Marks a counter whose name the header lacks; that counter stays absent in the result.
constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

}  // namespace

Result<ConntrackStat> parseConntrackStat(std::string_view text) {
  ConntrackStat out;
  std::array<std::size_t, kColumns.size()> at{};
  at.fill(kNoColumn);
  std::size_t width = 0;
  std::vector<std::string_view> fields;
  Error err = forEachLine(text, [&](std::string_view line) -> Error {
    splitFields(line, fields);
    if (fields.empty()) return {};
    if (width == 0) {
      width = fields.size();
      for (std::size_t c = 0; c < kColumns.size(); ++c) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          // When a header name appears twice, only its first position is used.
          if (fields[i] == kColumns[c].name && at[c] == kNoColumn) {
            at[c] = i;
            out.*kColumns[c].field = 0;
          }
        }
      }
      return {};
    }
    if (fields.size() != width) {
      return Error::make("malformed conntrack line, " + std::to_string(fields.size()) +
                         " columns under a header of " + std::to_string(width) + ": " +
                         quote(line));
    }
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
      if (at[c] == kNoColumn) continue;
      std::uint64_t v = 0;
      if (Error bad = parseHexNumber(fields[at[c]], v)) {
        return Error::wrap("invalid conntrack line " + quote(line), bad);
      }
      *(out.*kColumns[c].field) += v;
    }
    return {};
  });
  if (err) return err;
  if (width == 0) return Error::make("no header line");
  return out;
}

}  // namespace halvern::procfs
