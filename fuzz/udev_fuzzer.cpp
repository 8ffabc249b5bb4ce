// udev's device records: any text either fails with a message or yields properties each of
// which appears in the text as an "E:<name>=<value>" line, and whose name holds no '=' or line
// end.
#include <string>

#include "fuzz_check.h"
#include "procfs/udev.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto properties = halvern::procfs::parseUdevProperties(text);
  if (!properties) {
    FUZZ_CHECK(!properties.error().text().empty());
    return 0;
  }
  for (const auto& [name, value] : *properties) {
    FUZZ_CHECK(name.find('=') == std::string::npos && name.find('\n') == std::string::npos);
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    const std::string line = "E:" + name + "=" + value;
    FUZZ_CHECK(text.find(line) != std::string_view::npos);
  }
  return 0;
}
