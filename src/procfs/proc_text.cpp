#include "procfs/proc_text.h"

#include <fmt/format.h>

namespace halvern::procfs {

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

Error numberError(std::string_view field, std::errc why) {
  const char* reason = why == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  return Error::make(fmt::format("parsing {}: {}", quote(field), reason));
}

}  // namespace halvern::procfs
