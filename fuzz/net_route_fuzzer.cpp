// /proc/net/route: every default-route interface is a non-empty field of the text, and the only
// way to fail is a line over the bound.
#include "fuzz_check.h"
#include "procfs/lines.h"
#include "procfs/net_route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto routes = halvern::procfs::parseDefaultRoutes(text);
  halvern::Error longLine =
      halvern::procfs::forEachLine(text, [](std::string_view) { return halvern::Error(); });
  if (!routes) {
    FUZZ_CHECK(longLine && routes.error().text() == longLine.text());
    return 0;
  }
  FUZZ_CHECK(!longLine);
  for (std::string_view iface : *routes) {
    FUZZ_CHECK(!iface.empty() && halvern::fuzz::within(iface, text));
    for (char c : iface) FUZZ_CHECK(!halvern::procfs::isFieldSpace(c));
  }
  return 0;
}
