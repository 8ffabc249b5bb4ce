// /proc/net/snmp6: a failure has a message; a reading's names point into the text, each protocol
// ends at its first "6", and a final line end changes nothing.
#include <string>

#include "fuzz_check.h"
#include "procfs/snmp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvern::procfs::parseSnmp6;
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto stats = parseSnmp6(text);
  if (!stats) {
    FUZZ_CHECK(!stats.error().text().empty());
    return 0;
  }
  for (const auto& s : *stats) {
    FUZZ_CHECK(halvern::fuzz::within(s.protocol, text) && halvern::fuzz::within(s.name, text));
    FUZZ_CHECK(!s.protocol.empty() && s.protocol.back() == '6' &&
               s.protocol.find('6') == s.protocol.size() - 1 && !s.name.empty());
  }
  auto again = parseSnmp6(std::string(text) + "\n");
  FUZZ_CHECK(again.ok() && again->size() == stats->size());
  return 0;
}
