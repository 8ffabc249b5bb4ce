// Where the gateway lives, taken apart from its configured URL.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/proxy_url.h"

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

// An HTTP CONNECT proxy on the way to the gateway. An empty host means none: dial directly.
struct ProxyEndpoint {
  std::string host;       // without brackets
  std::string port;       // as given, or 1080 (curl's default)
  std::string authority;  // "host:port", for messages (never with credentials)
  std::string basicAuth;  // Base64 of the URL's user information, sent as Proxy-Authorization
  bool direct() const { return host.empty(); }
};

// parseProxyAddress, with the user information as the Proxy-Authorization it becomes.
Result<ProxyEndpoint> parseProxyUrl(std::string_view url, bool assumeHttp = false);

// Where the proxy comes from: the configured URL, else the environment's variables as curl reads
// them.
struct ProxySettings {
  std::string url;         // configured; set, it serves every gateway URL
  std::string httpsProxy;  // https_proxy, else HTTPS_PROXY: for wss
  std::string httpProxy;   // http_proxy (lower case only, as curl): for ws
  std::string allProxy;    // all_proxy, else ALL_PROXY: for either when the above is unset
  std::string noProxy;     // no_proxy, else NO_PROXY: hosts dialled directly whatever the proxy
  bool operator==(const ProxySettings&) const = default;
};

// `configured` and the proxy variables `getenv` finds.
ProxySettings proxySettingsFrom(std::string configured,
                                const std::function<const char*(const char*)>& getenv);

// Whether `host` is exempt by a no_proxy list: "*" exempts every host; an entry exempts itself and
// the names under it (a leading dot is ignored: "example.com" and ".example.com" both exempt
// "gw.example.com"); an IP address or a CIDR block ("10.0.0.0/8", "fd00::/8") exempts the
// addresses it holds. Names match without regard to case; blanks around entries are ignored.
bool bypassesProxy(std::string_view host, std::string_view noProxy);

// The proxy that dials `url` (direct() when none). A malformed proxy from the environment is an
// error naming the variable, its credentials masked.
Result<ProxyEndpoint> proxyFor(const GatewayUrl& url, const ProxySettings& settings);

}  // namespace halvern
