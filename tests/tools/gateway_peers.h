// The local gateway's peers in tests, all on loopback: an agent-like WebSocket client, a
// remote-write receiver whose answers the test scripts, and a plain HTTP GET.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway/self_signed_cert.h"

namespace halvern::test {

// An agent's side of one connection, with blocking calls bounded by a receive timeout.
class TestAgent {
 public:
  explicit TestAgent(std::uint16_t port);
  void send(const std::string& text);
  // The next reply; std::nullopt once the connection is closed (see closeCode()) or on timeout.
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The code of the close frame the gateway sent, 0 if none was received.
  int closeCode() const { return static_cast<int>(ws_.reason().code); }
  void authenticate(const std::string& user, const std::string& token);

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

std::string authMessage(const std::string& user, const std::string& token);
// A metrics envelope with one series whose metric name is `name`.
std::string envelope(const std::string& name);
// The metric names in a remote-write body (a Snappy block), in order.
std::vector<std::string> metricNames(const std::string& snappyBody);

// A remote-write receiver on a loopback port, over HTTPS when given a certificate. Each request
// is answered by the responder with an HTTP status; a responder may block (see hold()).
class FakeReceiver {
 public:
  struct Request {
    std::string body;
    std::map<std::string, std::string> headers;
    std::string serverName;  // the SNI of its TLS connection
  };
  using Responder = std::function<int(const Request&, std::size_t index)>;

  explicit FakeReceiver(Responder responder, const SelfSignedCert* tls = nullptr);
  ~FakeReceiver();
  std::uint16_t port() const { return port_; }
  // http[s]://127.0.0.1:PORT/api/v1/write
  std::string url() const;
  // TLS connections whose handshake failed (the client refused the certificate, say).
  std::size_t failedHandshakes() const;
  bool waitForFailedHandshakes(std::size_t n,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Request> requests() const;
  std::size_t requestCount() const;
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // While held, requests are recorded but not answered.
  void hold();
  void release();

 private:
  void serve(boost::asio::ip::tcp::socket socket);
  template <class Stream>
  void exchange(Stream& stream, const std::string& serverName);
  void waitWhileHeld();

  Responder responder_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::size_t failedHandshakes_ = 0;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  bool held_ = false;
  bool stopping_ = false;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

// A port nothing listens on (bound and closed again).
std::uint16_t closedPort();

// GET http://127.0.0.1:port/path; the status and the body.
std::pair<int, std::string> httpGet(std::uint16_t port, const std::string& path);

// "name{labels}" -> value for every sample line of a Prometheus text page.
std::map<std::string, double> parseMetricsPage(const std::string& text);

}  // namespace halvern::test
