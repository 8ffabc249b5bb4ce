#include "procfs/diskstats.h"

#include <charconv>
#include <limits>

#include "procfs/lines.h"
#include "procfs/quote.h"

namespace halvern {
namespace {

constexpr int kMinFields = 14;
constexpr int kMaxFields = 20;

using Counter = std::uint64_t DiskStats::*;
constexpr Counter kCounters[kMaxFields - 3] = {
    &DiskStats::readsCompleted,   &DiskStats::readsMerged,      &DiskStats::sectorsRead,
    &DiskStats::readTimeMs,       &DiskStats::writesCompleted,  &DiskStats::writesMerged,
    &DiskStats::sectorsWritten,   &DiskStats::writeTimeMs,      &DiskStats::ioInProgress,
    &DiskStats::ioTimeMs,         &DiskStats::weightedIoTimeMs, &DiskStats::discardsCompleted,
    &DiskStats::discardsMerged,   &DiskStats::sectorsDiscarded, &DiskStats::discardTimeMs,
    &DiskStats::flushesCompleted, &DiskStats::flushTimeMs,
};

// Digits only: no sign, no base prefix, nothing after the number.
template <typename T>
bool parseUnsigned(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return ec == std::errc() && end == text.data() + text.size();
}

Error badField(int index, std::string_view field, std::string_view line) {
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
    int n = static_cast<int>(std::min<std::size_t>(fields.size(), kMaxFields));
    for (int i = 0; i < n; ++i) {
      bool ok = true;
      if (i == 0) {
        ok = parseUnsigned(fields[i], d.major);
      } else if (i == 1) {
        ok = parseUnsigned(fields[i], d.minor);
      } else if (i == 2) {
        d.device = std::string(fields[i]);
      } else {
        ok = parseUnsigned(fields[i], d.*kCounters[i - 3]);
      }
      if (!ok) return badField(i, fields[i], line);
    }
    d.fieldCount = n;
    if (n >= kMinFields) out.push_back(std::move(d));
    return {};
  });
  if (err) return Error::wrap("failed to read diskstats", err);
  return out;
}

}  // namespace halvern
