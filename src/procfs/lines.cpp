/*
 * Splits a line into views of its blank-separated fields; each kernel-file parser calls it.
 */
#include "procfs/lines.h"

namespace halvern::procfs {

void splitFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isFieldSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isFieldSpace(line[i])) ++i;
    // Trailing blanks leave i equal to start, so no empty field is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
}

}  // namespace halvern::procfs
