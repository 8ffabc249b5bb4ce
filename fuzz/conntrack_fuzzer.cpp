// /proc/net/stat/nf_conntrack: a failure has a message; a reading survives a final line end, and
// its sums written as one CPU's line under the same header read back the same.
#include <cstdio>
#include <string>

#include "fuzz_check.h"
#include "procfs/conntrack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvern::procfs::ConntrackStat;
  using halvern::procfs::parseConntrackStat;
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto stat = parseConntrackStat(text);
  if (!stat) {
    FUZZ_CHECK(!stat.error().text().empty());
    return 0;
  }
  // Compares all eight counters; they are optional, so a counter missing from one reading must be
  // missing from the other too.
  auto same = [](const ConntrackStat& a, const ConntrackStat& b) {
    return a.found == b.found && a.invalid == b.invalid && a.ignore == b.ignore &&
           a.insert == b.insert && a.insertFailed == b.insertFailed && a.drop == b.drop &&
           a.earlyDrop == b.earlyDrop && a.searchRestart == b.searchRestart;
  };
  // A final line end added to the text must not change the reading.
  auto again = parseConntrackStat(std::string(text) + "\n");
  FUZZ_CHECK(again.ok() && same(*again, *stat));

  // Rebuilds a minimal file: a header that starts with "entries", and one CPU line whose first
  // column is zero; each counter the first reading has then adds its name to the header and its
  // value to the line, while missing counters are left out of both.
  std::string header = "entries";
  std::string line = "00000000";
  auto add = [&](const char* name, const std::optional<std::uint64_t>& v) {
    if (!v) return;
    char hex[24];
    // Values are written in hexadecimal, so 255 becomes "ff"; 24 bytes hold the 16 digits of any
    // 64-bit value.
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(*v));
    header += std::string(" ") + name;
    line += std::string(" ") + hex;
  };
  add("found", stat->found);
  add("invalid", stat->invalid);
  add("ignore", stat->ignore);
  add("insert", stat->insert);
  add("insert_failed", stat->insertFailed);
  add("drop", stat->drop);
  add("early_drop", stat->earlyDrop);
  add("search_restart", stat->searchRestart);
  // With one CPU line the sums are just that line's values, so the reread must match the first
  // reading, missing counters included.
  auto reread = parseConntrackStat(header + "\n" + line + "\n");
  FUZZ_CHECK(reread.ok() && same(*reread, *stat));
  return 0;
}
