/*
 * Runs a loopback WebSocket server, plain or over TLS, on its own io_context thread, so tests can
 * see what a client sends and script the server's behaviour. Each accepted socket becomes a
 * Session that upgrades the connection, records its handshake and every message in Impl's shared
 * lists, and answers through a responder. Calls from the test thread either change a setting under
 * Impl's mutex, which takes effect at the next connection or message, or post work to the I/O
 * thread through runOnIo and block until it has run. Waiters sleep on the condition variable that
 * sessions and the acceptor notify after each change.
 */
#include "support/gateway/test_gateway.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "support/gateway/self_signed_cert.h"
#include "support/temp_dir.h"

namespace halvern::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// A common interface, so that plain and TLS sessions share one list in Impl.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void start() = 0;
  virtual void send(const Frame& frame) = 0;
  virtual void close() = 0;
  virtual void ping(std::size_t count) = 0;
  virtual void sendRaw(std::shared_ptr<const std::string> bytes) = 0;
};

}  // namespace

struct TestGateway::Impl {
  Impl(GatewayOptions opts, const GatewayIdentity& identity);
  ~Impl();

  // Runs `f` on the I/O thread and waits for it.
  void runOnIo(const std::function<void()>& f) {
    // done lives in this frame, and waiting on its future keeps it alive until the posted handler
    // has set it. A call made from the I/O thread itself would wait forever, since the handler
    // could never run.
    std::promise<void> done;
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  beast::error_code listen();
  void acceptNext();
  template <class Pred>
  bool waitUntil(Duration timeout, Pred pred) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }

  GatewayOptions options;
  TempDir dir;
  std::string caPath;
  std::unique_ptr<ssl::context> tls;  // outlives the I/O context and every stream
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;

  // Shared with the test thread.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ReceivedMessage> messages;
  std::vector<Handshake> handshakes;
  std::size_t acceptedCount = 0;
  // upgraded only counts up and gives each session its connection index. open also drops when an
  // upgraded session closes.
  std::size_t upgraded = 0;
  std::size_t open = 0;
  std::function<std::vector<Frame>(const ReceivedMessage&)> responder;
  // 0 disables both limits, as onRead shows.
  std::size_t closeAfter = 0;
  bool stall = false;
  bool noRead = false;
  std::uint64_t maxMessage = 0;  // 0: the library's default
  std::uint64_t refuseAbove = 0;

  // I/O thread only.
  std::vector<std::shared_ptr<SessionBase>> sessions;
  // A stalled socket stays open but is never read, so the client's handshake hangs until the
  // socket is dropped.
  std::vector<std::unique_ptr<tcp::socket>> stalled;

  // Keeps run() from returning while nothing is pending, for example before the first connection
  // arrives.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  // Declared last, so the I/O thread starts only after every other member exists.
  std::jthread thread{[this] { ioc.run(); }};
};

namespace {

// Every completion handler captures shared_from_this, which keeps the session alive while an
// operation on it is pending.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(TestGateway::Impl& gw, Args&&... args) : gw_(gw), ws_(std::forward<Args>(args)...) {}

  void start() override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      readRequest();
    } else {
      // For TLS, the TLS handshake completes before the HTTP upgrade request is read.
      ws_.next_layer().async_handshake(ssl::stream_base::server,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (ec) return self->close();
                                         self->readRequest();
                                       });
    }
  }

  // A WebSocket stream allows only one write at a time. So only the push that makes the queue
  // non-empty starts a write, and writeNext drains the rest.
  void send(const Frame& frame) override {
    if (closed_ || !upgraded_) return;
    out_.push_back(frame);
    if (out_.size() == 1) writeNext();
  }

  void ping(std::size_t count) override {
    if (closed_ || !upgraded_ || count == 0) return;
    // Pings are chained: each completion sends the next with count - 1, so count 3 sends three
    // pings one after another.
    ws_.async_ping({}, [self = this->shared_from_this(), count](beast::error_code ec) {
      if (ec) return self->close();
      self->ping(count - 1);
    });
  }

  void sendRaw(std::shared_ptr<const std::string> bytes) override {
    if (closed_ || !upgraded_) return;
    // The bytes skip WebSocket framing and go straight to the layer below. The captured shared_ptr
    // keeps the buffer alive until the write completes.
    asio::async_write(ws_.next_layer(), asio::buffer(*bytes),
                      [self = this->shared_from_this(), bytes](beast::error_code ec, std::size_t) {
                        if (ec) self->close();
                      });
  }

  // closed_ makes repeated calls harmless. open is lowered only for upgraded sessions, since only
  // onUpgraded raised it.
  void close() override {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    if (upgraded_) {
      std::lock_guard lock(gw_.mu);
      --gw_.open;
    }
    gw_.cv.notify_all();
  }

 private:
  void readRequest() {
    http::async_read(ws_.next_layer(), buf_, req_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->ws_.async_accept(self->req_, [self](beast::error_code ec2) {
                         if (ec2) return self->close();
                         self->onUpgraded();
                       });
                     });
  }

  void onUpgraded() {
    if (closed_) return;
    upgraded_ = true;
    bool noRead = false;
    {
      std::lock_guard lock(gw_.mu);
      // Indexes follow the order of upgrades: the first session gets 0, the next 1. The index tags
      // both the handshake and every message.
      index_ = gw_.upgraded++;
      ++gw_.open;
      Handshake h{index_, std::string(req_.target()), {}};
      for (const auto& field : req_) {
        h.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      gw_.handshakes.push_back(std::move(h));
      noRead = gw_.noRead;
      // A bigger message fails the read, and the stream closes with 1009 (too big).
      if (gw_.maxMessage != 0) ws_.read_message_max(gw_.maxMessage);
    }
    gw_.cv.notify_all();
    if (!noRead) readNext();
  }

  void readNext() {
    ws_.async_read(buf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  void onRead(const beast::error_code& ec) {
    if (ec) return close();
    // A frame that was not text is recorded as binary. Consuming the buffer afterwards makes the
    // next read start empty.
    ReceivedMessage msg{index_, !ws_.got_text(), beast::buffers_to_string(buf_.data())};
    buf_.consume(buf_.size());
    // The responder and closeAfter are copied under the lock and used after it is released, so the
    // responder runs without holding mu while the test thread may replace it.
    std::function<std::vector<Frame>(const ReceivedMessage&)> responder;
    std::size_t closeAfter = 0;
    {
      std::lock_guard lock(gw_.mu);
      // With refuseAbove 100, a 150-byte payload is still recorded with refused set. The stream
      // then closes with 1009 and no reply is sent.
      msg.refused = gw_.refuseAbove != 0 && msg.payload.size() > gw_.refuseAbove;
      gw_.messages.push_back(msg);
      responder = gw_.responder;
      closeAfter = gw_.closeAfter;
    }
    gw_.cv.notify_all();
    if (msg.refused) {
      ws_.async_close(websocket::close_code::too_big,
                      [self = this->shared_from_this()](beast::error_code) { self->close(); });
      return;
    }
    ++received_;
    // Refused messages are not counted. With closeAfter 2, the second accepted message closes the
    // session before any reply to it.
    if (closeAfter != 0 && received_ >= closeAfter) return close();
    if (responder) {
      for (const auto& frame : responder(msg)) send(frame);
    } else if (msg.payload.find(R"("type":"auth")") != std::string::npos) {
      send(Frame::text(R"({"message":"Authentication successful"})"));
    }
    readNext();
  }

  void writeNext() {
    // Text or binary mode is set again for each frame, right before its write.
    ws_.binary(out_.front().binary);
    ws_.async_write(asio::buffer(out_.front().payload),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return self->close();
                      self->out_.pop_front();
                      if (!self->out_.empty()) self->writeNext();
                    });
  }

  TestGateway::Impl& gw_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  std::deque<Frame> out_;
  std::size_t index_ = 0;
  std::size_t received_ = 0;
  bool upgraded_ = false;
  bool closed_ = false;
};

}  // namespace

// Without a served identity, a self-signed certificate is generated. Its PEM file is written to
// the temporary directory as the trust anchor for clients. A client CA makes the server demand and
// verify client certificates. Errors become test failures, not exceptions, so construction still
// finishes.
TestGateway::Impl::Impl(GatewayOptions opts, const GatewayIdentity& identity)
    : options(std::move(opts)) {
  if (options.tls) {
    SelfSignedCert cert = identity.served.certPem.empty()
                              ? makeSelfSignedCert(options.dnsNames, options.ipAddresses)
                              : identity.served;
    caPath = dir.write("gateway-ca.pem", cert.certPem);
    tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    beast::error_code ec;
    tls->use_certificate_chain(asio::buffer(cert.certPem), ec);
    if (!ec) tls->use_private_key(asio::buffer(cert.keyPem), ssl::context::pem, ec);
    if (!ec && !identity.clientCaPem.empty()) {
      tls->add_certificate_authority(asio::buffer(identity.clientCaPem), ec);
      tls->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
    if (ec) ADD_FAILURE() << "test gateway: TLS identity: " << ec.message();
  }
  beast::error_code ec;
  runOnIo([&] { ec = listen(); });
  if (ec) ADD_FAILURE() << "test gateway: listen: " << ec.message();
}

// Everything is closed on the I/O thread. Then the work guard is released and the context stopped
// so that run() returns, and the thread is joined. tls is declared before ioc, so it is destroyed
// after it.
TestGateway::Impl::~Impl() {
  runOnIo([this] {
    beast::error_code ignored;
    acceptor.close(ignored);
    for (auto& s : sessions) s->close();
    sessions.clear();
    stalled.clear();
  });
  work.reset();
  ioc.stop();
  thread.join();
}

beast::error_code TestGateway::Impl::listen() {
  beast::error_code ec;
  // port is 0 on the first call, which picks an ephemeral port. A later call from
  // acceptConnections binds the port stored here, so earlier URLs stay valid.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return ec;
  }
  port = acceptor.local_endpoint().port();
  acceptNext();
  return {};
}

void TestGateway::Impl::acceptNext() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // An error ends the accept chain, so after refuseConnections nothing is accepted until listen
    // runs again.
    if (ec) return;  // the acceptor was closed
    bool stallNow = false;
    bool noReadNow = false;
    {
      std::lock_guard lock(mu);
      ++acceptedCount;
      stallNow = stall;
      noReadNow = noRead;
    }
    cv.notify_all();
    if (noReadNow) {
      // A small receive buffer makes a non-reading peer's writes block after a few kilobytes.
      beast::error_code ignored;
      socket.set_option(asio::socket_base::receive_buffer_size(4096), ignored);
    }
    if (stallNow) {
      stalled.push_back(std::make_unique<tcp::socket>(std::move(socket)));
    } else {
      std::shared_ptr<SessionBase> session;
      if (tls) {
        session =
            std::make_shared<Session<ssl::stream<tcp::socket>>>(*this, std::move(socket), *tls);
      } else {
        session = std::make_shared<Session<tcp::socket>>(*this, std::move(socket));
      }
      sessions.push_back(session);
      session->start();
    }
    // The next accept is armed only after this connection is handled, so connections are taken one
    // at a time.
    acceptNext();
  });
}

TestGateway::TestGateway(GatewayOptions options, GatewayIdentity identity)
    : impl_(std::make_unique<Impl>(std::move(options), identity)) {}

TestGateway::~TestGateway() = default;

std::uint16_t TestGateway::port() const { return impl_->port; }

std::string TestGateway::url(std::string_view scheme, std::string_view path) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::string TestGateway::caFile() const { return impl_->caPath; }

void TestGateway::setResponder(std::function<std::vector<Frame>(const ReceivedMessage&)> r) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(r);
}

void TestGateway::replyToEach(Frame frame) {
  setResponder([frame](const ReceivedMessage&) { return std::vector<Frame>{frame}; });
}

void TestGateway::limitMessageSize(std::uint64_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->maxMessage = bytes;
}

void TestGateway::refuseMessagesAbove(std::uint64_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->refuseAbove = bytes;
}

void TestGateway::closeAfter(std::size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->closeAfter = n;
}

// New connection attempts fail while existing sessions stay untouched.
void TestGateway::refuseConnections() {
  impl_->runOnIo([this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
}

// The acceptor reopens only if it was closed, and on the same port.
void TestGateway::acceptConnections() {
  beast::error_code ec;
  impl_->runOnIo([&] {
    if (!impl_->acceptor.is_open()) ec = impl_->listen();
  });
  if (ec) ADD_FAILURE() << "test gateway: listen again on " << impl_->port << ": " << ec.message();
}

void TestGateway::stallHandshakes(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->stall = on;
}

void TestGateway::stopReading(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->noRead = on;
}

void TestGateway::push(const Frame& frame) {
  impl_->runOnIo([&] {
    // send ignores sessions that are closed or not yet upgraded.
    for (auto& s : impl_->sessions) s->send(frame);
  });
}

// Clearing the list means later push, ping and pushRaw calls reach only connections made after
// this.
void TestGateway::dropConnections() {
  impl_->runOnIo([this] {
    for (auto& s : impl_->sessions) s->close();
    impl_->sessions.clear();
    impl_->stalled.clear();
  });
}

void TestGateway::floodPings(std::size_t count) {
  impl_->runOnIo([&] {
    for (auto& s : impl_->sessions) s->ping(count);
  });
}

void TestGateway::pushRaw(const std::string& bytes) {
  // One shared copy of the bytes serves every session's pending write.
  auto shared = std::make_shared<const std::string>(bytes);
  impl_->runOnIo([&] {
    for (auto& s : impl_->sessions) s->sendRaw(shared);
  });
}

std::vector<ReceivedMessage> TestGateway::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}

std::vector<ReceivedMessage> TestGateway::messagesOf(std::size_t connection) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ReceivedMessage> out;
  for (const auto& m : impl_->messages) {
    if (m.connection == connection) out.push_back(m);
  }
  return out;
}

bool TestGateway::waitForMessages(std::size_t n, Duration timeout) const {
  return impl_->waitUntil(timeout, [&] { return impl_->messages.size() >= n; });
}

std::vector<Handshake> TestGateway::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

std::size_t TestGateway::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgraded;
}

std::size_t TestGateway::openConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

bool TestGateway::waitForConnections(std::size_t n, Duration timeout) const {
  return impl_->waitUntil(timeout, [&] { return impl_->upgraded >= n; });
}

bool TestGateway::waitForOpenConnections(std::size_t n, Duration timeout) const {
  // Equality, unlike the other waits, so a test can wait for the count to fall, for example to 0
  // after a drop.
  return impl_->waitUntil(timeout, [&] { return impl_->open == n; });
}

std::size_t TestGateway::accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->acceptedCount;
}

bool TestGateway::waitForAccepted(std::size_t n, Duration timeout) const {
  return impl_->waitUntil(timeout, [&] { return impl_->acceptedCount >= n; });
}

}  // namespace halvern::test
