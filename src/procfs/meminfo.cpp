#include "procfs/meminfo.h"

#include "procfs/proc_text.h"

namespace halvern::procfs {

std::optional<std::uint64_t> MeminfoReading::get(std::string_view key) const {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return std::nullopt;
}

Error parseMeminfo(std::string_view text, MeminfoReading& out) {
  out.entries.clear();
  LineCursor lines(text);
  std::string_view line;
  while (lines.next(line)) {
    FieldCursor fields(line);
    std::string_view key;
    std::string_view value;
    if (!fields.next(key) || !fields.next(value)) {
      return Error::make("malformed meminfo line: " + quote(line));
    }
    std::uint64_t v = 0;
    if (Error err = parseNumber(value, v)) {
      return Error::wrap("invalid meminfo line " + quote(line), err);
    }
    out.entries.push_back(MeminfoEntry{key, v});
  }
  return {};
}

}  // namespace halvern::procfs
