/*
 * Parses a gateway URL into the parts a dial needs, masks its user information for logs, and picks
 * the HTTP CONNECT proxy for it. parseGatewayUrl splits scheme, user information, authority and
 * target, and hands the authority to parseHostAndPort. User information is percent-decoded and
 * stored as Base64 basic credentials. proxyFor chooses between the configured URL and the
 * environment values gathered by proxySettingsFrom, skips hosts that bypassesProxy exempts, and
 * parses the choice with parseProxyUrl, masking the value in any error through redactedUrl.
 */
#include "sender/gateway_url.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "common/number.h"
#include "common/text.h"
#include "wire/base64.h"

namespace halvern {

namespace {

Error malformed() { return Error::make("malformed ws or wss URL"); }

// -1 marks a character that is not a hex digit, which leaves the escape undecoded.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of the user information ("%40" -> "@"); a broken escape stays as written.
std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound needs two characters after '%': "a%4" and "%zz" are copied as written, while "%41"
    // becomes "A".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Where the user information of a URL ends (the position of its '@'), or npos.
std::size_t userInfoEnd(std::string_view url, std::size_t authorityStart) {
  const std::size_t end = url.find_first_of("/?#", authorityStart);
  const std::size_t at = url.rfind('@', end == std::string_view::npos ? url.size() : end);
  if (at == std::string_view::npos || at < authorityStart) return std::string_view::npos;
  return at;
}

}  // namespace

namespace {

// The host and port of the authority (user information removed) into `out`; the port defaults
// to the scheme's.
Error parseHostAndPort(std::string_view authority, GatewayUrl& out) {
  std::string_view host;
  std::string_view port;
  // A bracketed host is IPv6: "[::1]:8080" gives host "::1" and port "8080", and anything after
  // ']' other than ":port" is malformed.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return malformed();
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return malformed();
      port = after.substr(1);
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return Error::make("invalid IPv6 host in gateway URL: " + std::string(host));
    out.hostIsAddress = true;
  } else {
    // Without brackets the last colon splits off the port ("gw:9000" gives "gw" and "9000"); only
    // a dotted IPv4 literal sets hostIsAddress, and any other host is treated as a name.
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(std::string(host), ec);
    out.hostIsAddress = !ec;
  }
  // An authority such as ":80" or "[]" leaves the host empty.
  if (host.empty()) return malformed();
  if (!port.empty() && !parsePort(port)) {
    std::string msg = "invalid port in gateway URL: \"";
    msg.append(port).append("\"");
    return Error::make(std::move(msg));
  }
  out.host = std::string(host);
  // The scheme's default port is filled in only here; hostHeader keeps the authority as written.
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  return {};
}

}  // namespace

Result<GatewayUrl> parseGatewayUrl(std::string_view url) {
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return malformed();
  std::string scheme = asciiLower(url.substr(0, schemeEnd));
  GatewayUrl out;
  // http and https are accepted and get the same tls flag as ws and wss.
  if (scheme == "ws" || scheme == "http") {
    out.tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    out.tls = true;
  } else {
    return malformed();
  }

  std::string_view rest = url.substr(schemeEnd + 3);
  // The fragment is cut before the authority's end is searched, so a '#' never reaches the target.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  // User information is sent as basic credentials and never shown (see redactedUrl).
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string userInfo = percentDecoded(authority.substr(0, at));
    wire::appendBase64(out.basicAuth, userInfo);
    authority.remove_prefix(at + 1);
  }
  std::string_view target =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  if (Error bad = parseHostAndPort(authority, out)) return bad;
  out.hostHeader = std::string(authority);
  // An empty target becomes "/", and a bare query "?a=1" becomes "/?a=1", so the target always
  // starts with '/'.
  if (target.empty()) {
    out.target = "/";
  } else if (target.front() == '?') {
    out.target.reserve(target.size() + 1);
    out.target.append("/").append(target);
  } else {
    out.target = std::string(target);
  }
  return out;
}

std::string redactedUrl(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme + 3;
  const std::size_t at = userInfoEnd(url, start);
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append("[MASKED]").append(url.substr(at));
  return out;
}

namespace {

// Only spaces and tabs are trimmed.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the address `host` lies in the block `entry` ("10.0.0.0/8", "fd00::/8").
bool inNetwork(const boost::asio::ip::address& address, std::string_view entry) {
  boost::system::error_code ec;
  if (address.is_v4()) {
    auto net = boost::asio::ip::make_network_v4(std::string(entry), ec);
    if (ec) return false;
    return net.canonical() ==
           boost::asio::ip::network_v4(address.to_v4(), net.prefix_length()).canonical();
  }
  auto net = boost::asio::ip::make_network_v6(std::string(entry), ec);
  if (ec) return false;
  return net.canonical() ==
         boost::asio::ip::network_v6(address.to_v6(), net.prefix_length()).canonical();
}

}  // namespace

Result<ProxyEndpoint> parseProxyUrl(std::string_view url, bool assumeHttp) {
  Result<ProxyAddress> address = parseProxyAddress(url, assumeHttp);
  if (!address) return address.error();
  ProxyEndpoint out{
      std::move(address->host), std::move(address->port), std::move(address->authority), {}};
  // Proxy credentials are set only when the proxy URL carries user information.
  if (!address->userInfo.empty()) {
    wire::appendBase64(out.basicAuth, percentDecoded(address->userInfo));
  }
  return out;
}

ProxySettings proxySettingsFrom(std::string configured,
                                const std::function<const char*(const char*)>& getenv) {
  // The first variable with a non-empty value wins, so an empty https_proxy falls through to
  // HTTPS_PROXY.
  auto first = [&getenv](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = getenv(name);
      if (value != nullptr && *value != '\0') return std::string(value);
    }
    return std::string();
  };
  ProxySettings out;
  out.url = std::move(configured);
  out.httpsProxy = first({"https_proxy", "HTTPS_PROXY"});
  out.httpProxy = first({"http_proxy"});
  out.allProxy = first({"all_proxy", "ALL_PROXY"});
  out.noProxy = first({"no_proxy", "NO_PROXY"});
  return out;
}

bool bypassesProxy(std::string_view host, std::string_view noProxy) {
  // The host is lower-cased, and when it parses as an IP address it is compared only against
  // address and CIDR entries, never against names.
  const std::string name = asciiLower(host);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(name, ec);
  const bool isAddress = !ec;
  while (!noProxy.empty()) {
    const std::size_t comma = noProxy.find(',');
    std::string entry = asciiLower(trimBlanks(noProxy.substr(0, comma)));
    noProxy.remove_prefix(comma == std::string_view::npos ? noProxy.size() : comma + 1);
    if (entry == "*") return true;
    // Brackets are stripped only when something lies between them, so "[::1]" compares as "::1".
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    // Entries left empty, such as those from ",," or ".", are skipped.
    if (entry.empty()) continue;
    if (isAddress) {
      if (entry.find('/') != std::string::npos) {
        if (inNetwork(address, entry)) return true;
        continue;
      }
      const auto other = boost::asio::ip::make_address(entry, ec);
      if (!ec && other == address) return true;
      continue;
    }
    if (name == entry) return true;
    // A suffix counts only at a label boundary: "example.com" exempts "gw.example.com" but not
    // "myexample.com".
    if (name.size() > entry.size() && name.ends_with(entry) &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<ProxyEndpoint> proxyFor(const GatewayUrl& url, const ProxySettings& settings) {
  // The configured URL serves both schemes; without it, wss takes https_proxy and ws takes
  // http_proxy, and either falls back to all_proxy when its own variable is empty.
  std::string_view source = "varnholt.proxy_url";
  std::string value = settings.url;
  if (value.empty()) {
    if (url.tls && !settings.httpsProxy.empty()) {
      source = "https_proxy";
      value = settings.httpsProxy;
    } else if (!url.tls && !settings.httpProxy.empty()) {
      source = "http_proxy";
      value = settings.httpProxy;
    } else {
      source = "all_proxy";
      value = settings.allProxy;
    }
  }
  // no_proxy is checked whichever source gave the proxy, the configured URL included.
  if (value.empty() || bypassesProxy(url.host, settings.noProxy)) return ProxyEndpoint{};
  // assumeHttp is true only for values taken from the environment.
  Result<ProxyEndpoint> proxy = parseProxyUrl(value, source != "varnholt.proxy_url");
  if (!proxy) {
    // An environment value may lack its scheme; it is masked all the same.
    const bool schemeless = value.find("://") == std::string::npos;
    std::string shown = redactedUrl(schemeless ? "http://" + value : value);
    if (schemeless) shown.erase(0, 7);
    return Error::wrap(std::string(source) + " " + shown, proxy.error());
  }
  return proxy;
}

}  // namespace halvern
