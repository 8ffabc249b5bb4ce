// The scrape and health endpoints: a small HTTP/1.1 server on the agent's scheduler. It serves
// GET and HEAD of /metrics, /healthz and /readyz and nothing else; it refuses request bodies,
// caps the header size, the number of open connections and the time a client may take to send
// its header, and speaks TLS (optionally requiring client certificates) and basic
// authentication when configured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/event_loop.h"
#include "common/logger.h"
#include "common/result.h"

namespace halvern::web {

struct WebServerOptions {
  std::string listenAddress;                          // "host:port", "[v6]:port" or ":port"
  std::map<std::string, std::string> basicAuthUsers;  // user -> bcrypt hash; empty: no auth
  std::string certFile;                               // PEM; with keyFile: TLS
  std::string keyFile;
  std::string clientCaFile;  // PEM; set: a client must present a certificate it signed
  std::size_t maxHeaderBytes = 8 * 1024;
  std::size_t maxConnections = 16;                    // connections beyond are closed at once
  Duration headerTimeout = std::chrono::seconds(10);  // also the idle time between requests
};

// What the endpoints answer; called on the scheduler, must not block.
struct WebContent {
  std::function<Result<std::string>()> metrics;  // the exposition text
  std::function<bool()> healthy;                 // the scheduler makes progress
  std::function<std::string()> notReady;         // empty when ready, else a one-line reason
};

struct ListenAddress {
  std::string host;  // an IP address; empty: every IPv4 address
  std::uint16_t port = 0;
};

// "127.0.0.1:9100", "[::1]:9100", ":9100", "localhost:9100" (loopback). Names other than
// "localhost" are refused: the endpoint binds before any resolver could be asked.
Result<ListenAddress> parseListenAddress(std::string_view text);

class WebServer {
 public:
  // Checks the address and loads the TLS files; nothing listens yet.
  static Result<std::unique_ptr<WebServer>> create(EventLoop& loop, WebServerOptions options,
                                                   WebContent content, Logger& logger);
  // On the loop, after stop (or the loop's end).
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // On the loop: binds and starts accepting.
  Error start();
  // On the loop: closes the listener and every open connection; their handlers end by
  // themselves.
  void stop();
  // The bound port (the chosen one when the address asked for port 0); 0 before start.
  std::uint16_t port() const;

  struct State;

 private:
  explicit WebServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace halvern::web
