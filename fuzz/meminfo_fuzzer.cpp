// /proc/meminfo: keys point into the text, the later of two equal keys wins, and a reused
// reading ends up the same as a fresh one.
#include "fuzz_check.h"
#include "procfs/meminfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvern::fuzz::within;
  const std::string_view text = halvern::fuzz::asText(data, size);
  halvern::procfs::MeminfoReading fresh;
  halvern::Error err = halvern::procfs::parseMeminfo(text, fresh);
  if (err) {
    FUZZ_CHECK(!err.text().empty());
    return 0;
  }
  for (std::size_t i = 0; i < fresh.entries.size(); ++i) {
    const auto& entry = fresh.entries[i];
    FUZZ_CHECK(!entry.key.empty() && within(entry.key, text));
    std::uint64_t last = entry.value;
    for (std::size_t j = i + 1; j < fresh.entries.size(); ++j) {
      if (fresh.entries[j].key == entry.key) last = fresh.entries[j].value;
    }
    FUZZ_CHECK(fresh.get(entry.key) == last);
  }

  halvern::procfs::MeminfoReading reused;
  (void)halvern::procfs::parseMeminfo(text.substr(size / 2), reused);
  FUZZ_CHECK(!halvern::procfs::parseMeminfo(text, reused));
  FUZZ_CHECK(reused.entries.size() == fresh.entries.size());
  for (std::size_t i = 0; i < fresh.entries.size(); ++i) {
    FUZZ_CHECK(reused.entries[i].key == fresh.entries[i].key);
    FUZZ_CHECK(reused.entries[i].value == fresh.entries[i].value);
  }
  return 0;
}
