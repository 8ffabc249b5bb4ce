/*
 * Loopback peers for tests of the agent. TestAgent is a blocking WebSocket client that can
 * authenticate. FakeReceiver is an HTTP server, with TLS when given a certificate; it records each
 * request, can hold the replies, and answers with a status chosen by a responder. One accept
 * thread and one thread per connection share its mutex and condition variable, which wake both the
 * waiters and held requests. Free helpers build auth and envelope messages, pull metric names out
 * of snappy-compressed write bodies, issue a plain GET and parse a metrics page.
 */
#include "tools/gateway_peers.h"

#include <snappy.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sstream>

#include "decoder/envelope_decoder.h"
#include "wire/wire_format.h"

namespace halvern::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

TestAgent::TestAgent(std::uint16_t port) : ws_(ioc_) {
  ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Agents send each message as it is ready; Nagle would hold one back behind an unanswered one.
  ws_.next_layer().set_option(tcp::no_delay(true));
  ws_.handshake("127.0.0.1", "/");
}

void TestAgent::send(const std::string& text) {
  ws_.text(true);
  ws_.write(asio::buffer(text));
}

std::optional<std::string> TestAgent::read(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The receive timeout is split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  ws_.read(buffer, ec);
  // A timeout and a closed connection both give std::nullopt.
  if (ec) return std::nullopt;
  return beast::buffers_to_string(buffer.data());
}

void TestAgent::authenticate(const std::string& user, const std::string& token) {
  send(authMessage(user, token));
  auto reply = read();
  // The reply must match this exact text; no reply at all reports "(closed)".
  if (reply != R"({"message":"Authentication successful"})") {
    throw std::runtime_error("authentication refused: " + reply.value_or("(closed)"));
  }
}

std::string authMessage(const std::string& user, const std::string& token) {
  return wire::buildAuthMessage(user, token);
}

std::string envelope(const std::string& name) {
  // One series labelled with the given name and job "test", holding a single sample.
  MetricBatch batch{{{{"__name__", name}, {"job", "test"}}, {{1.5, 1700000000000}}}};
  wire::EnvelopeEncoder encoder;
  auto env = encoder.encode(batch);
  if (!env) throw std::runtime_error(env.error().text());
  return std::string(env->json);
}

std::vector<std::string> metricNames(const std::string& snappyBody) {
  std::string protobuf;
  // A body that fails to decompress or decode yields no names; otherwise one name per __name__
  // label, in series order, duplicates kept.
  if (!snappy::Uncompress(snappyBody.data(), snappyBody.size(), &protobuf)) return {};
  auto batch = wire::decodeWriteRequest(protobuf);
  std::vector<std::string> names;
  if (!batch) return names;
  for (const auto& ts : *batch) {
    for (const auto& l : ts.labels) {
      if (l.name == "__name__") names.push_back(l.value);
    }
  }
  return names;
}

FakeReceiver::FakeReceiver(Responder responder, const SelfSignedCert* tls)
    : responder_(std::move(responder)),
      acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Binding port 0 lets the kernel choose; the chosen port is read back here.
  port_ = acceptor_.local_endpoint().port();
  if (tls != nullptr) {
    tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(tls->certPem));
    tls_->use_private_key(asio::buffer(tls->keyPem), ssl::context::pem);
  }
  acceptThread_ = std::thread([this] {
    for (;;) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // The lock is taken after accept returns, so a stop seen here ends the loop before the
      // connection is served. threads_ only grows under this lock.
      std::lock_guard lock(mu_);
      if (ec || stopping_) return;
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      sockets_.push_back(shared);
      threads_.emplace_back([this, shared] { serve(std::move(*shared)); });
    }
  });
}

FakeReceiver::~FakeReceiver() {
  {
    std::lock_guard lock(mu_);
    // Clearing held_ along with stopping_ lets serving threads blocked in waitWhileHeld() return.
    stopping_ = true;
    held_ = false;
    boost::system::error_code ignored;
    for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ignored);
  }
  cv_.notify_all();
  // Closing a listening socket does not wake a blocked accept: one more connection does.
  {
    boost::system::error_code ignored;
    tcp::socket poke(ioc_);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
    // The accept thread is joined before threads_ is walked, since it is the one adding to it.
    acceptThread_.join();
  }
  for (auto& t : threads_) t.join();
}

void FakeReceiver::serve(tcp::socket socket) {
  // A plaintext connection has no server name, so it passes an empty one.
  if (!tls_) return exchange(socket, {});
  ssl::stream<tcp::socket&> stream(socket, *tls_);
  boost::system::error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) {
    {
      std::lock_guard lock(mu_);
      // Handshake failures are counted and waiters woken; the connection is then dropped.
      ++failedHandshakes_;
    }
    cv_.notify_all();
    return;
  }
  // The name the client sent in its TLS hello, or empty when it sent none.
  const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  exchange(stream, name != nullptr ? name : "");
}

template <class Stream>
void FakeReceiver::exchange(Stream& socket, const std::string& serverName) {
  // The buffer lives across the loop, so bytes of a following request read early are kept for the
  // next read.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    Request r{req.body(), {}, serverName};
    // A header name that repeats keeps only its last value.
    for (const auto& f : req) r.headers[std::string(f.name_string())] = std::string(f.value());
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      index = requests_.size();
      // The request is recorded and waiters woken before the hold, so waitForRequests sees a held
      // request; index is its position in requests_.
      requests_.push_back(r);
    }
    cv_.notify_all();
    waitWhileHeld();
    int status = responder_(r, index);
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.keep_alive(req.keep_alive());
    // Only a 2xx reply has an empty body; 503 gives "status 503".
    res.body() = status / 100 == 2 ? "" : "status " + std::to_string(status);
    res.prepare_payload();
    http::write(socket, res, ec);
    // The connection ends after a write error or after a request that did not ask to be kept
    // alive.
    if (ec || !req.keep_alive()) return;
  }
}

std::string FakeReceiver::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         "/api/v1/write";
}

std::size_t FakeReceiver::failedHandshakes() const {
  std::lock_guard lock(mu_);
  return failedHandshakes_;
}

bool FakeReceiver::waitForFailedHandshakes(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return failedHandshakes_ >= n; });
}

std::vector<FakeReceiver::Request> FakeReceiver::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeReceiver::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeReceiver::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeReceiver::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeReceiver::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void FakeReceiver::waitWhileHeld() {
  std::unique_lock lock(mu_);
  // Returns once released or once the receiver is stopping.
  cv_.wait(lock, [&] { return !held_ || stopping_; });
}

std::uint16_t closedPort() {
  asio::io_context ioc;
  // The acceptor is destroyed on return, so no listener remains on the port it was given.
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::pair<int, std::string> httpGet(std::uint16_t port, const std::string& path) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A single GET with Connection: close; connect, write and read errors throw.
  http::request<http::empty_body> req{http::verb::get, path, 11};
  req.set(http::field::host, "127.0.0.1");
  req.keep_alive(false);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {static_cast<int>(res.result_int()), res.body()};
}

std::map<std::string, double> parseMetricsPage(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space, so label values with spaces stay in the key: `a{x="1 2"} 3` gives
    // key `a{x="1 2"}` and value 3.
    auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

}  // namespace halvern::test
