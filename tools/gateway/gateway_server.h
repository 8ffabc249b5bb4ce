// The local gateway: accepts agents' WebSocket connections on a pool of I/O threads (one
// io_context each), checks their tokens, decodes every envelope, answers each message in order
// on its connection, optionally forwards the remote-write bodies, and serves its own metrics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "gateway/backoff.h"
#include "gateway/gateway_metrics.h"
#include "gateway/options.h"
#include "gateway/token_table.h"

namespace halvern::gateway {

// Receives whole lines (with their newline); called from any I/O thread, one call at a time.
using LineSink = std::function<void(std::string_view)>;

struct GatewayEnv {
  GatewayOptions options;
  std::optional<TokenTable> tokens;  // none: every token is accepted
  RandomUnit random;                 // empty: the system's
  LineSink out;                      // batch and connection lines; empty: none
  LineSink err;                      // faults; empty: none
  // How long connections get to finish their close handshake when the gateway stops.
  std::chrono::milliseconds closeGrace{1000};
};

class GatewayServer {
 public:
  // Binds the listeners (port 0 picks a free port) and loads the TLS files; nothing runs yet.
  static Result<std::unique_ptr<GatewayServer>> create(GatewayEnv env);
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  std::uint16_t port() const;
  std::optional<std::uint16_t> metricsPort() const;
  // "listening on ws://127.0.0.1:8428 forwarding to http://..." for the start line.
  std::string describe() const;
  const GatewayMetrics& metrics() const;

  // Starts the I/O threads and the forwarding workers.
  void start();
  // Thread-safe, returns at once: stops accepting, drains the forward queue for the drain
  // timeout, answers what is left with 503, closes every connection, then ends the threads.
  void shutdown();
  // Blocks until a shutdown has finished and every thread has ended.
  void wait();

  class Impl;  // defined in the .cpp, where the sessions reach it

 private:
  explicit GatewayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvern::gateway
