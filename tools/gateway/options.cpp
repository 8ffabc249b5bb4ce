/*
 * Turns the gateway's argument list into GatewayOptions. parseCommandLine walks the arguments once
 * and uses kValueOptions to tell value options from flags. It hands each value to a small parser
 * (host and port, URL, header field, bounded count or duration) and stores the result. Checks that
 * tie options to each other run only after the whole list is read. Every failure comes back as an
 * Error whose text names the option and, except where the text could hold a credential, quotes the
 * rejected input.
 */
#include "gateway/options.h"

#include <limits>
#include <set>

#include "common/duration.h"
#include "common/number.h"
#include "common/text.h"

namespace halvern::gateway {

// Help text; each option listed here is either in kValueOptions or one of the four flags that
// parseCommandLine tests by name.
const char* const kUsage =
    "Usage: halvern-local-gateway [options]\n"
    "  --listen HOST:PORT         address to listen on (default 127.0.0.1:8428)\n"
    "  --tls-cert FILE            serve wss:// with this PEM certificate chain (needs --tls-key)\n"
    "  --tls-key FILE             PEM private key of the certificate\n"
    "  --threads N                I/O threads (default: one per core)\n"
    "  --max-message-bytes N      largest message accepted; a larger one closes the connection\n"
    "                             with 1009 (default 16777216)\n"
    "  --tokens FILE              accept only the agents listed in FILE, one 'user_uuid token'\n"
    "                             a line ('#' comments); others get 401 and are closed.\n"
    "                             Without it every token is accepted\n"
    "  --json                     print every series as one JSON line instead of a summary line\n"
    "  --quiet                    print nothing per batch or connection\n"
    "  --reply-status N           status of the reply to each envelope when not forwarding\n"
    "                             (default 200)\n"
    "  --forward URL              forward each remote-write body to this Prometheus remote-write\n"
    "                             receiver (http://host:port/path or https://...), e.g.\n"
    "                             http://127.0.0.1:8428/api/v1/write for VictoriaMetrics; an\n"
    "                             envelope is answered 200 once the receiver has stored it, 503\n"
    "                             when it cannot be forwarded in time\n"
    "  --forward-ca-file FILE     PEM trust anchors for an https:// receiver (default: the\n"
    "                             system's trust store; SSL_CERT_FILE and SSL_CERT_DIR apply)\n"
    "  --forward-bearer-token-file FILE\n"
    "                             send 'Authorization: Bearer <content of FILE>' to the receiver\n"
    "  --forward-basic-auth-file FILE\n"
    "                             send basic credentials; FILE holds user:password. Both files\n"
    "                             must be regular files readable by their owner only (0600)\n"
    "  --forward-header 'NAME: VALUE'\n"
    "                             add this header to every forwarded request, e.g.\n"
    "                             'X-Scope-OrgID: team-a' (repeatable)\n"
    "  --queue-size N             envelopes waiting to be forwarded, at most (default 10000)\n"
    "  --queue-bytes N            bytes of envelopes waiting to be forwarded, at most\n"
    "                             (default 268435456)\n"
    "  --forward-workers N        concurrent keep-alive connections to the receiver (default 4)\n"
    "  --forward-timeout DUR      how long an envelope may wait and be retried (default 10s)\n"
    "  --retry-base DUR           first back-off of a retried forward (default 100ms)\n"
    "  --retry-cap DUR            longest back-off (default 5s)\n"
    "  --drain-timeout DUR        on SIGTERM/SIGINT, how long the queue may drain (default 5s)\n"
    "  --metrics-listen HOST:PORT serve the gateway's own metrics at /metrics\n"
    "  -h, --help                 print this text\n"
    "Durations take a unit: 500ms, 10s, 1m.\n";

namespace {

// Every option that consumes the following argument. parseCommandLine rejects any argument that is
// neither in this set nor one of the four flags, so a new value option must be added here as well
// as to the if-chain.
const std::set<std::string, std::less<>> kValueOptions = {"--listen",
                                                          "--metrics-listen",
                                                          "--tls-cert",
                                                          "--tls-key",
                                                          "--tokens",
                                                          "--forward",
                                                          "--reply-status",
                                                          "--threads",
                                                          "--max-message-bytes",
                                                          "--queue-size",
                                                          "--queue-bytes",
                                                          "--forward-workers",
                                                          "--forward-timeout",
                                                          "--retry-base",
                                                          "--retry-cap",
                                                          "--drain-timeout",
                                                          "--forward-ca-file",
                                                          "--forward-bearer-token-file",
                                                          "--forward-basic-auth-file",
                                                          "--forward-header"};

// True for the characters an HTTP token, and so a header name, may hold: letters, digits and the
// listed punctuation. Blanks, the colon and control characters are all refused.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Both bounds are inclusive: with min 100 and max 599, as for --reply-status, "99" and "600" fail
// while "599" passes. Text that parseWholeNumber rejects fails the same way, and the message
// quotes the text back.
Result<std::uint64_t> parseCount(const std::string& option, const std::string& text,
                                 std::uint64_t min, std::uint64_t max) {
  std::uint64_t v = 0;
  if (parseWholeNumber(text, v) != std::errc() || v < min || v > max) {
    return Error::make(option + " takes a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max) + ", not \"" + text + "\"");
  }
  return v;
}

// Negative durations are always refused, and zero is refused unless allowZero is set;
// parseCommandLine sets it only for --drain-timeout. duration_cast truncates any part below a
// millisecond.
Result<Millis> parseMillis(const std::string& option, const std::string& text, bool allowZero) {
  auto d = parseDuration(text);
  if (!d || *d < Duration::zero() || (!allowZero && *d == Duration::zero())) {
    return Error::make(option + " takes a " + (allowZero ? "" : "positive ") +
                       "duration such as 500ms or 10s, not \"" + text + "\"");
  }
  return std::chrono::duration_cast<Millis>(*d);
}

}  // namespace

// Splits at the last colon so a bracketed IPv6 address keeps its inner colons: "[::1]:9090" gives
// host "[::1]", stripped to "::1", and port "9090". A missing colon, an empty port or an empty
// host is an error; the port is not checked to be numeric here.
Result<HostPort> parseHostPort(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) {
    return Error::make("\"" + text + "\" is not HOST:PORT");
  }
  HostPort hp{text.substr(0, colon), text.substr(colon + 1)};
  if (hp.host.size() > 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  }
  if (hp.host.empty()) return Error::make("\"" + text + "\" is not HOST:PORT");
  return hp;
}

Result<HttpTarget> parseHttpUrl(const std::string& url) {
  HttpTarget t;
  std::string rest;
  // Only these two lower-case prefixes match; https sets tls, which later picks 443 as the default
  // port.
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    rest = url.substr(8);
    t.tls = true;
  } else {
    return Error::make("\"" + url + "\" is not an http:// or https:// URL");
  }
  auto slash = rest.find_first_of("/?#");
  std::string hostPort = rest.substr(0, slash);
  if (hostPort.find('@') != std::string::npos) {
    // Not echoed: the part before the '@' is a password.
    return Error::make(
        "the URL holds user information; put credentials in --forward-basic-auth-file");
  }
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (t.path.front() != '/') t.path.insert(0, "/");
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos || hostPort.back() == ']') {
    t.host = hostPort;
    t.port = t.tls ? "443" : "80";
  } else {
    t.host = hostPort.substr(0, colon);
    t.port = hostPort.substr(colon + 1);
  }
  // Drops the brackets, so "[::1]:9000" ends as host "::1" and port "9000".
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty() || t.port.empty()) return Error::make("\"" + url + "\" has no host");
  // This check covers the whole URL, path included. It runs after the user-information check, so a
  // URL with credentials is never quoted back.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return Error::make("\"" + url + "\" holds a blank or a control character");
    }
  }
  return t;
}

// Splits at the first colon, so the value may itself hold colons: "X-A: b:c" gives name "X-A" and
// value " b:c" before trimming.
Result<HeaderField> parseHeaderField(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) {
    return Error::make("\"" + text + "\" is not NAME: VALUE");
  }
  HeaderField h{text.substr(0, colon), text.substr(colon + 1)};
  // A blank between the name and the colon fails here, since a space is not a token character.
  for (char c : h.name) {
    if (!isTokenChar(c)) return Error::make("\"" + h.name + "\" is not a header name");
  }
  for (char c : h.value) {
    // CR and LF would end the header and let the value add others; no control character has a
    // place in a header value.
    if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f) {
      return Error::make("the value of " + h.name + " holds a control character");
    }
  }
  // Trims spaces and tabs at both ends; a value made only of blanks becomes empty and is refused
  // on the next step.
  const auto first = h.value.find_first_not_of(" \t");
  h.value = first == std::string::npos
                ? std::string()
                : h.value.substr(first, h.value.find_last_not_of(" \t") - first + 1);
  if (h.value.empty()) return Error::make(h.name + " has no value");
  // Names are compared without regard to case, so "authorization" is refused as well.
  if (equalsIgnoreCase(h.name, "Authorization") ||
      equalsIgnoreCase(h.name, "Proxy-Authorization")) {
    // On a command line every user of the machine could read it.
    return Error::make(
        h.name +
        " is not taken here: use --forward-bearer-token-file or --forward-basic-auth-file");
  }
  // Matched case-insensitively like the two names above; any of these names is refused whatever
  // its value.
  for (std::string_view own :
       {"Host", "Content-Type", "Content-Encoding", "Content-Length", "Transfer-Encoding",
        "Connection", "Keep-Alive", "Upgrade", "TE", "Trailer", "Expect", "User-Agent",
        "X-Prometheus-Remote-Write-Version"}) {
    if (equalsIgnoreCase(h.name, own)) return Error::make(h.name + " is set by the gateway");
  }
  return h;
}

// Reads args once, left to right. A repeated option overwrites the earlier value, except
// --forward-header, whose values accumulate in order. -h only sets help, so a bad option later in
// the list still fails the parse. The checks after the loop see only the final values.
Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  GatewayOptions& o = cl.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    // Moves i onto the value, so the loop's own ++i then reaches the next option; fails when the
    // option is the last argument.
    auto takeValue = [&]() -> bool {
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    const bool flag = a == "--json" || a == "--quiet" || a == "-h" || a == "--help";
    // Checked before takeValue, so an unknown option is reported as unknown rather than as needing
    // a value.
    if (!flag && !kValueOptions.contains(a)) return Error::make("unknown option " + a);
    if (!flag && !takeValue()) return Error::make(a + " needs a value");
    auto count = [&](std::uint64_t min, std::uint64_t max) {
      return parseCount(a, value, min, max);
    };
    if (a == "--json") {
      o.json = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "-h" || a == "--help") {
      cl.help = true;
    } else if (a == "--listen" || a == "--metrics-listen") {
      // Only the chosen branch of the conditional is evaluated, so metricsListen is engaged only
      // for --metrics-listen; emplace() first drops any earlier value.
      auto hp = parseHostPort(value);
      if (!hp) return Error::wrap(a, hp.error());
      (a == "--listen" ? o.listen : o.metricsListen.emplace()) = *hp;
    } else if (a == "--tls-cert") {
      o.tlsCert = value;
    } else if (a == "--tls-key") {
      o.tlsKey = value;
    } else if (a == "--tokens") {
      o.tokensFile = value;
    } else if (a == "--forward") {
      // Keeps both the parsed target and the text as given; forwardUrl only feeds the start line.
      auto t = parseHttpUrl(value);
      if (!t) return Error::wrap(a, t.error());
      o.forward = *t;
      o.forwardUrl = value;
    } else if (a == "--forward-ca-file") {
      o.forwardCaFile = value;
    } else if (a == "--forward-bearer-token-file") {
      o.forwardBearerTokenFile = value;
    } else if (a == "--forward-basic-auth-file") {
      o.forwardBasicAuthFile = value;
    } else if (a == "--forward-header") {
      auto h = parseHeaderField(value);
      if (!h) return Error::wrap(a, h.error());
      o.forwardHeaders.push_back(std::move(*h));
    } else if (a == "--reply-status") {
      auto v = count(100, 599);
      if (!v) return v.error();
      o.replyStatus = static_cast<int>(*v);
    } else if (a == "--threads") {
      auto v = count(1, 1024);
      if (!v) return v.error();
      o.threads = static_cast<unsigned>(*v);
    } else if (a == "--max-message-bytes") {
      // From 1 KiB up to 2^31 bytes, that is 2147483648.
      auto v = count(1024, std::uint64_t{1} << 31);
      if (!v) return v.error();
      o.maxMessageBytes = *v;
    } else if (a == "--queue-size") {
      auto v = count(1, 10'000'000);
      if (!v) return v.error();
      o.queueSize = *v;
    } else if (a == "--queue-bytes") {
      auto v = count(1024, std::numeric_limits<std::int64_t>::max());
      if (!v) return v.error();
      o.queueBytes = *v;
    } else if (a == "--forward-workers") {
      auto v = count(1, 256);
      if (!v) return v.error();
      o.forwardWorkers = static_cast<unsigned>(*v);
    } else if (a == "--forward-timeout" || a == "--retry-base" || a == "--retry-cap" ||
               a == "--drain-timeout") {
      // Only --drain-timeout may be zero; the chained conditional below picks the field to assign.
      auto d = parseMillis(a, value, a == "--drain-timeout");
      if (!d) return d.error();
      (a == "--forward-timeout" ? o.forwardTimeout
       : a == "--retry-base"    ? o.retryBase
       : a == "--retry-cap"     ? o.retryCap
                                : o.drainTimeout) = *d;
    }
  }
  // Both must be given or neither; either one alone fails.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return Error::make("--tls-cert and --tls-key go together");
  }
  // Compares the final values, so defaults count: --retry-base 10s on its own fails against the
  // default 5s cap.
  if (o.retryCap < o.retryBase) return Error::make("--retry-cap is shorter than --retry-base");
  const bool forwardSettings = !o.forwardCaFile.empty() || !o.forwardBearerTokenFile.empty() ||
                               !o.forwardBasicAuthFile.empty() || !o.forwardHeaders.empty();
  // Must stay before the next check: it guarantees o.forward is engaged whenever forwardCaFile is
  // set, so o.forward->tls below is valid.
  if (forwardSettings && !o.forward) {
    return Error::make("--forward-ca-file, --forward-*-file and --forward-header need --forward");
  }
  if (!o.forwardCaFile.empty() && !o.forward->tls) {
    return Error::make("--forward-ca-file needs an https:// --forward URL");
  }
  // Setting both credential files is an error; either one alone, or neither, passes.
  if (!o.forwardBearerTokenFile.empty() && !o.forwardBasicAuthFile.empty()) {
    return Error::make(
        "--forward-bearer-token-file and --forward-basic-auth-file exclude each other");
  }
  return cl;
}

}  // namespace halvern::gateway
