#include "procfs/filefd.h"

#include <vector>

#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

Result<FileNr> parseFileNr(std::string_view text) {
  std::vector<std::string_view> fields;
  splitFields(text, fields);
  std::string_view line = text.substr(0, text.find('\n'));
  if (fields.size() != 3) {
    return Error::make("malformed file-nr, " + std::to_string(fields.size()) +
                       " fields (3 expected): " + quote(line));
  }
  // The splitter takes a line end for a blank: three numbers over several lines are no file-nr.
  std::string_view rest = text.substr(line.size());
  if (rest.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) {
    return Error::make("malformed file-nr, more than one line");
  }
  FileNr out;
  Error bad = parseNumber(fields[0], out.allocated);
  if (!bad) bad = parseNumber(fields[1], out.unused);
  if (!bad) bad = parseNumber(fields[2], out.maximum);
  if (bad) return Error::wrap("invalid file-nr " + quote(line), bad);
  return out;
}

}  // namespace halvern::procfs
