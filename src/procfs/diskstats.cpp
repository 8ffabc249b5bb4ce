/*
 * Reads each diskstats line into a DiskStats. The first three fields give major, minor and the
 * device name, and the fields after them map in order onto kCounters. At most 20 fields are read.
 * A line with fewer than 14 fields is parsed but dropped, so a bad number there still fails the
 * whole text.
 */
#include "procfs/diskstats.h"

#include <algorithm>

#include "common/text.h"
#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {
namespace {

constexpr std::size_t kMinFields = 14;
constexpr std::size_t kMaxFields = 20;

using Counter = std::uint64_t DiskStats::*;
// A line field at index i maps to entry i - 3: field index 3 is readsCompleted, index 19 is
// flushTimeMs.
constexpr Counter kCounters[kMaxFields - 3] = {
    &DiskStats::readsCompleted,   &DiskStats::readsMerged,      &DiskStats::sectorsRead,
    &DiskStats::readTimeMs,       &DiskStats::writesCompleted,  &DiskStats::writesMerged,
    &DiskStats::sectorsWritten,   &DiskStats::writeTimeMs,      &DiskStats::ioInProgress,
    &DiskStats::ioTimeMs,         &DiskStats::weightedIoTimeMs, &DiskStats::discardsCompleted,
    &DiskStats::discardsMerged,   &DiskStats::sectorsDiscarded, &DiskStats::discardTimeMs,
    &DiskStats::flushesCompleted, &DiskStats::flushTimeMs,
};

// index is zero-based, while the message counts fields from 1.
Error badField(std::size_t index, std::string_view field, std::string_view line) {
  return Error::make("invalid field " + std::to_string(index + 1) + " " + quoteText(field) +
                     " in diskstats line " + quoteText(line));
}

}  // namespace

Result<std::vector<DiskStats>> parseDiskStats(std::string_view text) {
  std::vector<DiskStats> out;
  std::vector<std::string_view> fields;
  Error err = forEachLine(text, [&](std::string_view line) -> Error {
    splitFields(line, fields);
    DiskStats d;
    const std::size_t n = std::min(fields.size(), kMaxFields);
    for (std::size_t i = 0; i < n; ++i) {
      Error bad;
      if (i == 0) {
        bad = parseNumber(fields[i], d.major);
      } else if (i == 1) {
        bad = parseNumber(fields[i], d.minor);
      } else if (i == 2) {
        d.device = std::string(fields[i]);
      } else {
        bad = parseNumber(fields[i], d.*kCounters[i - 3]);
      }
      if (bad) return badField(i, fields[i], line);
    }
    // E.g. a line of 18 fields fills the counters through discardTimeMs and leaves both flush
    // counters at 0.
    d.fieldCount = static_cast<int>(n);
    // A blank line gives n = 0 and is skipped here too.
    if (n >= kMinFields) out.push_back(std::move(d));
    return {};
  });
  if (err) return Error::wrap("failed to read diskstats", err);
  return out;
}

}  // namespace halvern::procfs
