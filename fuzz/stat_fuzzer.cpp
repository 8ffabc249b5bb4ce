// /proc/stat: any text either fails with a message or yields one entry per CPU number, and a
// final line end changes nothing.
#include <set>
#include <string>

#include "fuzz_check.h"
#include "procfs/stat.h"

namespace {

using halvern::procfs::CPUStat;
using halvern::procfs::StatReading;

bool sameStat(const CPUStat& a, const CPUStat& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!halvern::fuzz::sameBits(a[i], b[i])) return false;
  }
  return true;
}

bool sameReading(const StatReading& a, const StatReading& b) {
  if (a.total.has_value() != b.total.has_value()) return false;
  if (a.total && !sameStat(*a.total, *b.total)) return false;
  if (a.cpus.size() != b.cpus.size()) return false;
  for (std::size_t i = 0; i < a.cpus.size(); ++i) {
    if (a.cpus[i].first != b.cpus[i].first || !sameStat(a.cpus[i].second, b.cpus[i].second)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto reading = halvern::procfs::parseStat(text);
  if (!reading) {
    FUZZ_CHECK(!reading.error().text().empty());
    return 0;
  }
  std::set<std::int64_t> numbers;
  for (const auto& [cpu, stat] : reading->cpus) FUZZ_CHECK(numbers.insert(cpu).second);

  // One more line end at most adds an empty line, which is skipped.
  const std::string ended = std::string(text) + "\n";
  auto again = halvern::procfs::parseStat(ended);
  FUZZ_CHECK(again.ok() && sameReading(*reading, *again));
  return 0;
}
