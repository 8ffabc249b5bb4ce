#include "gateway/options.h"

#include <charconv>
#include <limits>
#include <set>

#include "common/duration.h"

namespace halvern::gateway {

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
    "                             receiver (http://host:port/path), e.g.\n"
    "                             http://127.0.0.1:8428/api/v1/write for VictoriaMetrics; an\n"
    "                             envelope is answered 200 once the receiver has stored it, 503\n"
    "                             when it cannot be forwarded in time\n"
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

const std::set<std::string, std::less<>> kValueOptions = {
    "--listen",          "--metrics-listen", "--tls-cert",
    "--tls-key",         "--tokens",         "--forward",
    "--reply-status",    "--threads",        "--max-message-bytes",
    "--queue-size",      "--queue-bytes",    "--forward-workers",
    "--forward-timeout", "--retry-base",     "--retry-cap",
    "--drain-timeout"};

Result<std::uint64_t> parseCount(const std::string& option, const std::string& text,
                                 std::uint64_t min, std::uint64_t max) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return Error::make(option + " takes a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max) + ", not \"" + text + "\"");
  }
  return v;
}

Result<Millis> parseMillis(const std::string& option, const std::string& text, bool allowZero) {
  auto d = parseDuration(text);
  if (!d || *d < Duration::zero() || (!allowZero && *d == Duration::zero())) {
    return Error::make(option + " takes a " + (allowZero ? "" : "positive ") +
                       "duration such as 500ms or 10s, not \"" + text + "\"");
  }
  return std::chrono::duration_cast<Millis>(*d);
}

}  // namespace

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
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return Error::make("\"" + url + "\" is not an http:// URL");
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  HttpTarget t;
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos || hostPort.back() == ']') {
    t.host = hostPort;
    t.port = "80";
  } else {
    t.host = hostPort.substr(0, colon);
    t.port = hostPort.substr(colon + 1);
  }
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty() || t.port.empty()) return Error::make("\"" + url + "\" has no host");
  return t;
}

Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  GatewayOptions& o = cl.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    auto takeValue = [&]() -> bool {
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    const bool flag = a == "--json" || a == "--quiet" || a == "-h" || a == "--help";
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
      auto t = parseHttpUrl(value);
      if (!t) return Error::wrap(a, t.error());
      o.forward = *t;
      o.forwardUrl = value;
    } else if (a == "--reply-status") {
      auto v = count(100, 599);
      if (!v) return v.error();
      o.replyStatus = static_cast<int>(*v);
    } else if (a == "--threads") {
      auto v = count(1, 1024);
      if (!v) return v.error();
      o.threads = static_cast<unsigned>(*v);
    } else if (a == "--max-message-bytes") {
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
      auto d = parseMillis(a, value, a == "--drain-timeout");
      if (!d) return d.error();
      (a == "--forward-timeout" ? o.forwardTimeout
       : a == "--retry-base"    ? o.retryBase
       : a == "--retry-cap"     ? o.retryCap
                                : o.drainTimeout) = *d;
    }
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return Error::make("--tls-cert and --tls-key go together");
  }
  if (o.retryCap < o.retryBase) return Error::make("--retry-cap is shorter than --retry-base");
  return cl;
}

}  // namespace halvern::gateway
