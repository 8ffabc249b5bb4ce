// Where the gateway lives, taken apart from its configured URL.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace halvern {

struct GatewayUrl {
  bool tls = false;            // wss (or https, dialled as wss)
  std::string host;            // without brackets; the TLS server name and the name to resolve
  std::string port;            // as given, or 80 / 443
  std::string hostHeader;      // the authority as written ("host", "host:port", "[::1]:80")
  std::string target;          // path and query; "/" when the URL has no path
  bool hostIsAddress = false;  // an IPv4 or IPv6 literal (no SNI; certificate checked by address)
  std::string basicAuth;       // Base64 of the URL's user information, sent as basic credentials
};

// Accepts ws://, wss://, and http:// / https:// (dialled as ws:// / wss://); the scheme is matched
// without regard to case. Host, port, path and query are kept; a fragment is dropped.
Result<GatewayUrl> parseGatewayUrl(std::string_view url);

// The URL as it may be logged: user information ("user:password@") becomes "[MASKED]@".
std::string redactedUrl(std::string_view url);

}  // namespace halvern
