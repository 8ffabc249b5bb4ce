// /proc/net/route: every default-route interface is a non-empty field of the text, and the
// interfaces found before a refused line are kept.
#include <vector>

#include "fuzz_check.h"
#include "procfs/net_route.h"
#include "procfs/proc_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvern::fuzz::asText(data, size);
  std::vector<std::string_view> routes{"stale"};
  halvern::Error err = halvern::procfs::parseDefaultRoutes(text, routes);
  FUZZ_CHECK(!err || !err.text().empty());
  for (std::string_view iface : routes) {
    FUZZ_CHECK(!iface.empty() && halvern::fuzz::within(iface, text));
    for (char c : iface) FUZZ_CHECK(!halvern::procfs::isFieldSpace(c) && c != '\n');
  }
  return 0;
}
