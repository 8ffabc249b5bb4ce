// Mount tables: a clean parse has one entry per line with decimal device numbers, non-empty
// fields and a mount point no longer than the field it was decoded from.
#include <algorithm>
#include <charconv>
#include <cstdint>

#include "fuzz_check.h"
#include "procfs/lines.h"
#include "procfs/mountinfo.h"

namespace {

// True only when from_chars reads the whole non-empty string as a signed 64-bit integer and
// std::to_string writes it back identically, so "007", "+7", "-0" or a value past the int64 range
// all fail.
bool isDecimal(const std::string& s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && std::to_string(v) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto table = halvern::procfs::parseFilesystemLabels(text);
  std::vector<std::string_view> lines;
  // The default line limit applies here, so a too-long line gives the same error the parser may
  // have stopped on.
  halvern::Error longLine = halvern::procfs::forEachLine(text, [&](std::string_view line) {
    lines.push_back(line);
    return halvern::Error();
  });
  if (!table) {
    const std::string why = table.error().text();
    // A failed parse must carry either the parser's own malformed-line message or exactly the text
    // of the line-length error.
    FUZZ_CHECK(why.starts_with("malformed mount point information: ") ||
               (longLine && why == longLine.text()));
    return 0;
  }
  FUZZ_CHECK(!longLine);
  FUZZ_CHECK(table->size() == lines.size());
  std::vector<std::string_view> fields;
  for (std::size_t i = 0; i < table->size(); ++i) {
    const halvern::procfs::FilesystemLabels& e = (*table)[i];
    FUZZ_CHECK(isDecimal(e.major) && isDecimal(e.minor));
    FUZZ_CHECK(!e.device.empty() && !e.fsType.empty() && !e.mountPoint.empty());
    halvern::procfs::splitFields(lines[i], fields);
    // Field 4 holds the raw mount point, which decoding escapes may shorten but never lengthen;
    // with no backslash it must come out unchanged.
    FUZZ_CHECK(fields.size() >= 10);
    FUZZ_CHECK(e.mountPoint.size() <= fields[4].size());
    if (fields[4].find('\\') == std::string_view::npos) FUZZ_CHECK(e.mountPoint == fields[4]);
  }
  return 0;
}
