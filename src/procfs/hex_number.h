// Strict parsing of the hexadecimal numbers some kernel files print ("%08x"): digits only, no
// "0x" prefix, no sign, the whole field.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

template <typename T>
Error parseHexNumber(std::string_view field, T& out) {
  const char* end = field.data() + field.size();
  // from_chars would take a leading minus for a signed type; a kernel counter never has one.
  if (field.empty() || field[0] == '-' || field[0] == '+') {
    return numberError(field, std::errc::invalid_argument);
  }
  auto r = std::from_chars(field.data(), end, out, 16);
  if (r.ec != std::errc()) return numberError(field, r.ec);
  if (r.ptr != end) return numberError(field, std::errc::invalid_argument);
  return {};
}

}  // namespace halvern::procfs
