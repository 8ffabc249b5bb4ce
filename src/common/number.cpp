#include "common/number.h"

namespace halvern {

std::optional<std::uint16_t> parsePort(std::string_view text) {
  // The length bound keeps "000080" out: a port is written as people write it.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  if (parseWholeNumber(text, value) != std::errc() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace halvern
