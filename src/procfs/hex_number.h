// Strict parsing of the hexadecimal numbers some kernel files print ("%08x"): digits only, no
// "0x" prefix, no sign, the whole field.
#pragma once

#include <string_view>
#include <system_error>

#include "common/error.h"
#include "common/number.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

template <typename T>
Error parseHexNumber(std::string_view field, T& out) {
  if (const std::errc ec = parseWholeNumber(field, out, NumberSyntax{.base = 16});
      ec != std::errc()) {
    return numberError(field, ec);
  }
  return {};
}

}  // namespace halvern::procfs
