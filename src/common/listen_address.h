// The address a local endpoint listens on, as the configuration writes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace halvern {

struct ListenAddress {
  std::string host;  // an IP address; empty: every IPv4 address
  std::uint16_t port = 0;
};

// "127.0.0.1:9100", "[::1]:9100", ":9100", "localhost:9100" (loopback, 127.0.0.1): an IPv4
// address, an IPv6 address in brackets, "localhost" or nothing, then a colon and a port (one to
// five digits, 0 for any free port). Names other than "localhost" are refused: the endpoint binds
// before any resolver could be asked. Errors: "invalid listen address "TEXT": REASON".
Result<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace halvern
