// A loopback WebSocket gateway for tests: listens on 127.0.0.1 (an ephemeral port), optionally
// with TLS under a self-signed certificate made at run time, records every message it receives
// and can be told how to misbehave. All socket work runs on its own I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/gateway/self_signed_cert.h"

namespace halvern::test {

struct Frame {
  bool binary = false;
  std::string payload;

  static Frame text(std::string s) { return Frame{false, std::move(s)}; }
  static Frame bin(std::string s) { return Frame{true, std::move(s)}; }
};

struct ReceivedMessage {
  std::size_t connection = 0;  // 0 for the first upgraded connection, 1 for the next, ...
  bool binary = false;
  std::string payload;
  bool refused = false;  // read whole, then refused as too big (refuseMessagesAbove)
};

struct Handshake {
  std::size_t connection = 0;
  std::string target;                                        // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
};

struct GatewayOptions {
  bool tls = false;
  // Subject alternative names of the generated certificate.
  std::vector<std::string> dnsNames{"localhost"};
  std::vector<std::string> ipAddresses{"127.0.0.1"};
};

// The TLS identity of a gateway with `tls` set, when a test brings its own.
struct GatewayIdentity {
  // The certificate (chain) and key served; empty: a self-signed certificate for the options'
  // names.
  SelfSignedCert served;
  // Set: the handshake requires a client certificate issued by this PEM certificate.
  std::string clientCaPem;
};

class TestGateway {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kWait = std::chrono::seconds(10);

  explicit TestGateway(GatewayOptions options = {}, GatewayIdentity identity = {});
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  std::uint16_t port() const;
  // "<scheme>://127.0.0.1:<port><path>".
  std::string url(std::string_view scheme = "ws", std::string_view path = "/") const;
  // TLS only: a PEM file holding the certificate, for a client to trust.
  std::string caFile() const;

  // ---- behaviour (callable from any thread but the gateway's own) ----

  // Replies to every received message with the frames the function returns. Without one, the
  // gateway acknowledges each AuthMessage ({"message":"Authentication successful"}, as the real
  // gateway does) and answers nothing else; a responder that returns no frames makes it wholly
  // silent. Runs on the gateway's I/O thread: it must not call back into the gateway.
  void setResponder(std::function<std::vector<Frame>(const ReceivedMessage&)> responder);
  void replyToEach(Frame frame);
  // Closes each connection (TCP close, no close frame) once it has received `n` messages,
  // without replying to the n-th; 0 turns this off.
  void closeAfter(std::size_t n);
  // Connections upgraded from now on refuse messages larger than `bytes`: the gateway closes
  // them with code 1009 (message too big), as a gateway with a message limit does.
  void limitMessageSize(std::uint64_t bytes);
  // A gateway that reads every message whole and only then finds one too large: a message
  // larger than `bytes` is recorded as refused and the connection closed with code 1009. 0 turns
  // this off.
  void refuseMessagesAbove(std::uint64_t bytes);
  // Closes the listening socket: new connections are refused until acceptConnections().
  void refuseConnections();
  // Listens again, on the same port.
  void acceptConnections();
  // Accepts TCP connections but never answers the TLS or WebSocket handshake.
  void stallHandshakes(bool on);
  // After the upgrade, never reads again (the client's writes eventually block).
  void stopReading(bool on);
  // Sends a frame on every open connection.
  void push(const Frame& frame);
  // Closes every open connection at once (TCP close).
  void dropConnections();
  // Sends `count` pings back to back on every open connection.
  void floodPings(std::size_t count);
  // Writes bytes that are no WebSocket frame on every open connection.
  void pushRaw(const std::string& bytes);

  // ---- observation ----

  std::vector<ReceivedMessage> messages() const;
  std::vector<ReceivedMessage> messagesOf(std::size_t connection) const;
  bool waitForMessages(std::size_t n, Duration timeout = kWait) const;
  std::vector<Handshake> handshakes() const;
  // Completed upgrades so far, and those still open.
  std::size_t connections() const;
  std::size_t openConnections() const;
  bool waitForConnections(std::size_t n, Duration timeout = kWait) const;
  bool waitForOpenConnections(std::size_t n, Duration timeout = kWait) const;
  // TCP connections accepted so far (stalled ones included).
  std::size_t accepted() const;
  bool waitForAccepted(std::size_t n, Duration timeout = kWait) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvern::test
