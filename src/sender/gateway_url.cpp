#include "sender/gateway_url.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "wire/base64.h"

namespace halvern {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Error malformed() { return Error::make("malformed ws or wss URL"); }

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

Result<GatewayUrl> parseGatewayUrl(std::string_view url) {
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return malformed();
  std::string scheme = lower(url.substr(0, schemeEnd));
  GatewayUrl out;
  if (scheme == "ws" || scheme == "http") {
    out.tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    out.tls = true;
  } else {
    return malformed();
  }

  std::string_view rest = url.substr(schemeEnd + 3);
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

  std::string_view host;
  std::string_view port;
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
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(std::string(host), ec);
    out.hostIsAddress = !ec;
  }
  if (host.empty()) return malformed();
  if (!port.empty()) {
    bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoul(std::string(port)) > 65535) {
      std::string msg = "invalid port in gateway URL: \"";
      msg.append(port).append("\"");
      return Error::make(std::move(msg));
    }
  }

  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  out.hostHeader = std::string(authority);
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

}  // namespace halvern
