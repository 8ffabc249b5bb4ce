// /proc/meminfo: every line is an entry whose key points into the text, the later of two equal
// keys wins, and the unit is kB exactly where the line says so.
#include <algorithm>
#include <vector>

#include "fuzz_check.h"
#include "procfs/lines.h"
#include "procfs/meminfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvern::fuzz::within;
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto reading = halvern::procfs::parseMeminfo(text);
  if (!reading) {
    FUZZ_CHECK(!reading.error().text().empty());
    return 0;
  }
  std::vector<std::string_view> lines;
  std::vector<std::string_view> fields;
  (void)halvern::procfs::forEachLine(
      text,
      [&](std::string_view line) {
        lines.push_back(line);
        return halvern::Error();
      },
      halvern::procfs::kNoLineLimit);
  const auto& entries = reading->entries;
  FUZZ_CHECK(entries.size() == lines.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    FUZZ_CHECK(!entry.key.empty() && within(entry.key, text) && within(entry.key, lines[i]));
    halvern::procfs::splitFields(lines[i], fields);
    FUZZ_CHECK(entry.kilobytes == (fields.size() > 2 && fields[2] == "kB"));
    std::uint64_t last = entry.value;
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      if (entries[j].key == entry.key) last = entries[j].value;
    }
    FUZZ_CHECK(reading->get(entry.key) == last);
  }
  return 0;
}
