/*
 * Splits a configured listen address into host and port, then checks the host with inet_pton, so
 * only a literal address, "localhost" or an empty host gets through. A leading '[' selects the
 * bracketed IPv6 form; anything else is split at the last colon. Every refusal goes through
 * invalid, which quotes the whole original text.
 */
#include "common/listen_address.h"

#include <arpa/inet.h>

#include <string>

#include "common/number.h"

namespace halvern {
namespace {

Error invalid(std::string_view text, std::string_view reason) {
  std::string message = "invalid listen address \"";
  message.append(text).append("\": ").append(reason);
  return Error::make(std::move(message));
}

// inet_pton reads a C string: a text with a NUL inside is no address.
bool isAddress(int family, std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return false;
  unsigned char bytes[16];
  return ::inet_pton(family, std::string(host).c_str(), bytes) == 1;
}

}  // namespace

Result<ListenAddress> parseListenAddress(std::string_view text) {
  std::string_view host;
  std::string_view port;
  const bool bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    const std::size_t close = text.find(']');
    // "[::1]" fails here because nothing follows the bracket, and so does "[::1]x9100". For
    // "[::1]:9100", close is 4, so host is "::1" and port is "9100".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return invalid(text, "want [host]:port");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    // An unbracketed IPv6 address such as "::1:80" is refused here: after the last colon is cut
    // off, "::1" still holds a colon.
    if (colon == std::string_view::npos ||
        text.substr(0, colon).find(':') != std::string_view::npos) {
      return invalid(text, "want host:port");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // The port is checked before the host, so a text with both wrong reports "bad port".
  const std::optional<std::uint16_t> number = parsePort(port);
  if (!number) return invalid(text, "bad port");
  ListenAddress out;
  out.port = *number;
  if (bracketed) {
    if (!isAddress(AF_INET6, host)) {
      return invalid(text, "the host in brackets must be an IPv6 address");
    }
    out.host = std::string(host);
  } else if (host == "localhost") {
    out.host = "127.0.0.1";
  } else if (!host.empty()) {
    if (!isAddress(AF_INET, host)) {
      return invalid(text, "host must be an IP address or localhost");
    }
    out.host = std::string(host);
  }
  return out;
}

}  // namespace halvern
