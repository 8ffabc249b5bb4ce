/*
 * Turns the error code from a failed number parse into an error that quotes the field, telling
 * out-of-range apart from every other failure.
 */
#include "procfs/proc_text.h"

#include <fmt/format.h>

namespace halvern::procfs {

Error numberError(std::string_view field, std::errc why) {
  const char* reason =
      why == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  return Error::make(fmt::format("parsing {}: {}", quote(field), reason));
}

}  // namespace halvern::procfs
