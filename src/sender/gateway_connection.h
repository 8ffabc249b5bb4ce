// The transport to the gateway, as the sender sees it: a dialer that opens connections and a
// connection that writes whole messages and hands over the replies. Every call and every
// callback runs on the scheduler's thread; the WebSocket implementation (TCP, optional TLS, the
// RFC 6455 upgrade) does its I/O on the same loop. Tests and other transports implement the two
// interfaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/delivery_defaults.h"
#include "common/duration.h"
#include "common/event_loop.h"
#include "common/result.h"
#include "sender/gateway_url.h"

namespace halvern {

// Why a connection ended.
struct ConnectionEnd {
  enum class Cause {
    ClosedByUs,  // close() was called
    ReadError,   // the peer closed, the network failed, or a reply broke the protocol
  };
  Cause cause = Cause::ReadError;
  Error error;        // the read error's text, e.g. "websocket: close 1009 (too big)"
  int closeCode = 0;  // the peer's WebSocket close code, 0 without a close frame
};

class GatewayConnection {
 public:
  using WriteDone = std::function<void(Error)>;
  using MessageHandler = std::function<void(std::string_view message)>;
  using EndHandler = std::function<void(const ConnectionEnd&)>;

  virtual ~GatewayConnection() = default;

  // Sends `text` as one text message. Writes go out one after another in call order; `done`
  // runs once the message is written or has failed. `text` must stay valid until then. A
  // write that takes longer than the dialer's timeout fails and closes the connection (a peer
  // that stops reading must not stall us). After close(), queued writes fail.
  virtual void write(std::string_view text, WriteDone done) = 0;

  // Starts reading: every whole message, text or binary, goes to `onMessage`; the end of the
  // connection goes to `onEnd`, once.
  virtual void startReading(MessageHandler onMessage, EndHandler onEnd) = 0;

  // Closes the TCP connection at once, without a close frame.
  virtual void close() = 0;
};

// An ongoing dial; dropping or cancelling it abandons the dial (its callback is not called).
class DialAttempt {
 public:
  virtual ~DialAttempt() = default;
  virtual void cancel() = 0;
};

class GatewayDialer {
 public:
  using DialDone = std::function<void(Result<std::shared_ptr<GatewayConnection>>)>;

  virtual ~GatewayDialer() = default;
  // Opens a connection; `done` runs on the scheduler with the connection or the dial's error.
  virtual std::unique_ptr<DialAttempt> dial(const GatewayUrl& url, DialDone done) = 0;
};

inline constexpr std::uint64_t kMaxReplyBytes = 64ull * 1024 * 1024;

// TLS towards a wss gateway.
struct TlsOptions {
  // PEM file of trust anchors; empty: OpenSSL's default trust store (SSL_CERT_FILE and
  // SSL_CERT_DIR replace its file and directory).
  std::string caFile;
  // A client certificate chain and its private key (PEM), both or neither: mutual TLS.
  std::string certFile;
  std::string keyFile;
  // The name sent as SNI and checked against the certificate; empty: the URL's host.
  std::string serverName;
  bool operator==(const TlsOptions&) const = default;
};

struct DialerOptions {
  // Bounds the whole dial (name lookup, TCP, proxy, TLS and upgrade together), and every write.
  Duration timeout = kDefaultGatewayTimeout;
  TlsOptions tls;
  // The largest reply a connection accepts; a bigger one is a read error.
  std::uint64_t maxReplyBytes = kMaxReplyBytes;
  // An HTTP CONNECT proxy, configured or from the environment.
  ProxySettings proxy;
};

// The WebSocket transport, on `loop`. The TLS context is only built when a wss URL is dialled.
// A certificate check that fails is reported with OpenSSL's reason and the certificate's subject
// ("tls handshake: certificate verify failed: unable to get local issuer certificate (subject
// /CN=gw.example)").
std::unique_ptr<GatewayDialer> NewWebSocketDialer(EventLoop& loop, DialerOptions options);

}  // namespace halvern
