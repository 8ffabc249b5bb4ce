/*
 * Trims field spaces from both ends of a one-value file and parses what remains as an unsigned
 * decimal.
 */
#include "procfs/sysctl_number.h"

#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

Result<std::uint64_t> parseSysctlNumber(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && isFieldSpace(text[begin])) ++begin;
  std::size_t end = text.size();
  while (end > begin && isFieldSpace(text[end - 1])) --end;
  std::string_view field = text.substr(begin, end - begin);
  if (field.empty()) return Error::make("empty file, a number expected");
  std::uint64_t value = 0;
  // Inner blanks stay in the field, so "1 2" fails as a number.
  if (Error err = parseNumber(field, value)) return err;
  return value;
}

}  // namespace halvern::procfs
