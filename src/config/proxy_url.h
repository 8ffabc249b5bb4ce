// An HTTP CONNECT proxy's URL taken apart: what -check-config judges and the sender dials.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace halvern {

struct ProxyAddress {
  std::string host;       // without brackets
  std::string port;       // as given, or 1080 (curl's default)
  std::string authority;  // "host:port", for messages (never with credentials)
  std::string userInfo;   // "user:password" as written (percent-encoded): a credential
};

// Accepts http://[user:password@]host[:port][/]; with `assumeHttp`, a URL without a scheme is
// taken as http:// (as curl does for the environment's variables). Error texts never hold the
// user information: "has no scheme: write it as http://host:port", "unsupported scheme
// socks5://: ...", "has no host: ...", "invalid port \"99999\"".
Result<ProxyAddress> parseProxyAddress(std::string_view url, bool assumeHttp = false);

}  // namespace halvern
