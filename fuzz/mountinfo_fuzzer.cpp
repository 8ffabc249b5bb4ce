// Mount tables: a malformed line costs every entry, a line too long keeps the ones before it,
// and a clean parse has one entry per line with decimal device numbers.
#include <algorithm>
#include <charconv>
#include <cstdint>

#include "fuzz_check.h"
#include "procfs/mountinfo.h"

namespace {

bool isDecimal(const std::string& s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && std::to_string(v) == s;
}

std::size_t lineCount(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvern::fuzz::asText(data, size);
  halvern::MountTable table = halvern::parseFilesystemLabels(text);
  if (table.error) {
    const std::string why = table.error.text();
    if (why.starts_with("malformed mount point information")) FUZZ_CHECK(table.entries.empty());
    FUZZ_CHECK(table.entries.size() < std::max<std::size_t>(lineCount(text), 1));
  } else {
    FUZZ_CHECK(table.entries.size() == lineCount(text));
  }
  for (const halvern::FilesystemLabels& e : table.entries) {
    FUZZ_CHECK(isDecimal(e.major) && isDecimal(e.minor));
    FUZZ_CHECK(!e.device.empty() && !e.fsType.empty() && !e.mountPoint.empty());
    FUZZ_CHECK(e.deviceError.empty());
  }
  return 0;
}
