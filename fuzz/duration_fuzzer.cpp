// Durations: whatever parses formats to a text that parses back to the same value, and every
// 64-bit duration formats to a text that parses back to itself.
#include <cstring>
#include <string>

#include "common/duration.h"
#include "fuzz_check.h"

namespace {

void roundTrip(halvern::Duration d) {
  const std::string text = halvern::formatDuration(d);
  auto again = halvern::parseDuration(text);
  if (!again) {
    std::fprintf(stderr, "%lld formats as \"%s\", which does not parse: %s\n",
                 static_cast<long long>(d.count()), text.c_str(), again.error().text().c_str());
  }
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto d = halvern::parseDuration(text);
  if (d) {
    roundTrip(*d);
  } else {
    FUZZ_CHECK(!d.error().text().empty());
  }

  if (size >= sizeof(std::int64_t)) {
    std::int64_t raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    roundTrip(halvern::Duration(raw));
  }
  return 0;
}
