#include "config/proxy_url.h"

#include "common/number.h"
#include "common/text.h"

namespace halvern {

Result<ProxyAddress> parseProxyAddress(std::string_view url, bool assumeHttp) {
  std::string_view rest = url;
  if (const std::size_t schemeEnd = url.find("://"); schemeEnd != std::string_view::npos) {
    const std::string scheme = asciiLower(url.substr(0, schemeEnd));
    if (scheme != "http") {
      return Error::make("unsupported scheme " + scheme +
                         "://: only http:// proxies (HTTP CONNECT) are supported");
    }
    rest = url.substr(schemeEnd + 3);
  } else if (!assumeHttp) {
    return Error::make("has no scheme: write it as http://host:port");
  }
  // Anything from the first '/', '?' or '#' onward is dropped unchecked.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  ProxyAddress out;
  // The last '@' splits, so an '@' inside the user information stays in userInfo.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userInfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::make("malformed: unclosed [");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Error::make("malformed after ]");
    if (!after.empty()) port = after.substr(1);
  } else {
    // With no colon, substr(0, npos) keeps the whole authority as host and the port stays empty.
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error::make("has no host: write it as http://host:port");
  if (!port.empty() && !parsePort(port)) {
    return Error::make("invalid port \"" + std::string(port) + "\"");
  }
  out.host = std::string(host);
  // An empty port, either absent or written as a bare trailing ':', becomes "1080".
  out.port = port.empty() ? "1080" : std::string(port);
  // A host holding ':' can only have come from the bracketed branch, so it gets its brackets back
  // for the authority.
  const bool v6 = out.host.find(':') != std::string::npos;
  out.authority = (v6 ? "[" + out.host + "]" : out.host) + ":" + out.port;
  return out;
}

}  // namespace halvern
