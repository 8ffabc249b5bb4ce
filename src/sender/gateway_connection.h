// The WebSocket connection to the gateway: dialling (TCP, optional TLS, the RFC 6455 upgrade),
// serialised writes and the reply reader. All socket work runs on one I/O thread owned by the
// dialer; other threads reach a connection only through the calls below.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/result.h"
#include "sender/gateway_url.h"

namespace halvern {

// One open connection. The blocking calls must never be made from the I/O thread.
class GatewayConnection {
 public:
  using MessageHandler = std::function<void(std::string_view message)>;
  using ErrorHandler = std::function<void(const Error& error)>;

  virtual ~GatewayConnection() = default;

  // Writes one text message and returns once it is written or has failed. Writes from several
  // threads go out one after another, each whole. A write that takes longer than the dialer's
  // timeout fails and closes the connection (a peer that stops reading must not stall us); a
  // stop request abandons the write and closes the connection. `text` must stay valid until
  // the call returns.
  virtual Error writeText(std::string_view text, std::stop_token stop) = 0;

  // Starts reading replies: every whole message, text or binary, goes to `onMessage`, the first
  // read error to `onError`, once; both run on the I/O thread and must not block.
  virtual void startReading(MessageHandler onMessage, ErrorHandler onError) = 0;

  // Closes the TCP connection at once, without a close frame. Any thread; never blocks.
  virtual void close() = 0;
};

inline constexpr std::uint64_t kMaxReplyBytes = 64ull * 1024 * 1024;

struct DialerOptions {
  // Bounds the whole dial (name lookup, TCP, TLS and upgrade together), and every write.
  Duration timeout = std::chrono::seconds(30);
  // PEM file of trust anchors for wss; empty: the system's trusted roots.
  std::string caFile;
  // The largest reply a connection accepts; a bigger one is a read error.
  std::uint64_t maxReplyBytes = kMaxReplyBytes;
};

// Owns the I/O thread and, only once a wss URL is dialled, the TLS context.
class GatewayDialer {
 public:
  explicit GatewayDialer(DialerOptions options);
  // Stops and joins the I/O thread. Every connection must have been released, and every
  // blocking call must have returned, before.
  ~GatewayDialer();
  GatewayDialer(const GatewayDialer&) = delete;
  GatewayDialer& operator=(const GatewayDialer&) = delete;

  // Opens a connection; the handshake carries only the headers RFC 6455 needs. A stop request
  // abandons the dial at once.
  Result<std::shared_ptr<GatewayConnection>> dial(const GatewayUrl& url, std::stop_token stop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvern
