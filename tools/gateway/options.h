// The local gateway's command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace halvern::gateway {

using Millis = std::chrono::milliseconds;

// A remote-write receiver's address: http[s]://host:port/path.
struct HttpTarget {
  std::string host;
  std::string port;
  std::string path;
  bool tls = false;  // https://: the receiver's certificate and host name are verified
};

// An extra header of every forwarded request, such as a tenant ("X-Scope-OrgID: team-a").
struct HeaderField {
  std::string name;
  std::string value;
  bool operator==(const HeaderField&) const = default;
};

struct HostPort {
  std::string host;
  std::string port;
};

struct GatewayOptions {
  HostPort listen{"127.0.0.1", "8428"};
  std::string tlsCert;
  std::string tlsKey;
  bool json = false;
  bool quiet = false;
  int replyStatus = 200;
  unsigned threads = 0;  // 0: one per core
  std::size_t maxMessageBytes = 16u << 20;
  std::string tokensFile;
  std::optional<HttpTarget> forward;
  std::string forwardUrl;              // as given, for the start line
  std::string forwardCaFile;           // trust anchors for https://; empty: the system's
  std::string forwardBearerTokenFile;  // credential files: read at start, never printed
  std::string forwardBasicAuthFile;
  std::vector<HeaderField> forwardHeaders;
  std::size_t queueSize = 10000;
  std::size_t queueBytes = 256u << 20;
  unsigned forwardWorkers = 4;
  Millis forwardTimeout{10000};
  Millis retryBase{100};
  Millis retryCap{5000};
  Millis drainTimeout{5000};
  std::optional<HostPort> metricsListen;
};

struct CommandLine {
  GatewayOptions options;
  bool help = false;
};

extern const char* const kUsage;

// Parses the arguments after the program name; the error text names the faulty option.
Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

// "http[s]://host[:port][/path]"; the port defaults to 80 (443 for https) and the path to "/".
// User information in the URL is refused: credentials belong in files, not on a command line.
Result<HttpTarget> parseHttpUrl(const std::string& url);
// "Name: value": an HTTP token, a colon, a value without control characters (blanks around it
// dropped). Headers the gateway sets itself, and Authorization, are refused.
Result<HeaderField> parseHeaderField(const std::string& text);
// "HOST:PORT" or "[v6]:PORT".
Result<HostPort> parseHostPort(const std::string& text);

}  // namespace halvern::gateway
