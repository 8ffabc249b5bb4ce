#include "procfs/net_route.h"

#include <fmt/format.h>

#include "procfs/proc_text.h"

namespace halvern::procfs {

Error parseDefaultRoutes(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  LineCursor lines(text);
  std::string_view line;
  bool header = true;
  while (lines.next(line)) {
    if (line.size() >= kMaxRouteLine) {
      return Error::make(fmt::format("line too long: more than {} bytes", kMaxRouteLine - 1));
    }
    if (header) {
      header = false;
      continue;
    }
    FieldCursor fields(line);
    std::string_view iface;
    std::string_view destination;
    if (fields.next(iface) && fields.next(destination) && destination == "00000000") {
      out.push_back(iface);
    }
  }
  return {};
}

}  // namespace halvern::procfs
