#include "sender/gateway_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace halvern {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainStream = tcp::socket;
using TlsStream = ssl::stream<tcp::socket>;

// The result of an operation run on the I/O thread, awaited by a caller on another thread.
class Completion {
 public:
  void complete(Error result) {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      result_ = std::move(result);
    }
    cv_.notify_all();
  }
  // False when `stop` was requested first.
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, stop, [&] { return done_; });
  }
  // Only after the operation has been told to finish: the I/O thread then completes it at once.
  void waitFinished() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }
  Error result() {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  Error result_;
};

std::string readErrorText(const beast::error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed) {
    std::string text = fmt::format("websocket: close {}", static_cast<unsigned>(reason.code));
    if (!reason.reason.empty())
      text += fmt::format(" ({})", std::string_view(reason.reason.data(), reason.reason.size()));
    return text;
  }
  // The read buffer stops at the reply limit too: one cause, one text.
  if (ec == websocket::error::buffer_overflow) {
    return "read: " + beast::error_code(websocket::error::message_too_big).message();
  }
  return "read: " + ec.message();
}

template <class Stream>
class WsConnection final : public GatewayConnection,
                           public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  template <class... StreamArgs>
  WsConnection(asio::io_context& ioc, const DialerOptions& options, StreamArgs&&... args)
      : ioc_(ioc),
        writeTimeout_(options.timeout),
        ws_(std::forward<StreamArgs>(args)...),
        writeTimer_(ioc),
        // A reply sent in many small frames is only refused once its frames add up to more than
        // the limit; the buffer must not double past it on the way there.
        readBuf_(static_cast<std::size_t>(options.maxReplyBytes)) {
    ws_.read_message_max(options.maxReplyBytes);
  }

  websocket::stream<Stream>& ws() { return ws_; }

  Error writeText(std::string_view text, std::stop_token stop) override {
    auto op = std::make_shared<WriteOp>();
    op->text = text;
    asio::post(ioc_, [self = this->shared_from_this(), op] { self->enqueue(op); });
    if (!op->done.wait(stop)) {
      // The I/O thread may still be sending from `text`: close, then wait for the write to end.
      close();
      op->done.waitFinished();
    }
    return op->done.result();
  }

  void startReading(MessageHandler onMessage, ErrorHandler onError) override {
    asio::post(ioc_, [self = this->shared_from_this(), onMessage = std::move(onMessage),
                      onError = std::move(onError)]() mutable {
      self->onMessage_ = std::move(onMessage);
      self->onError_ = std::move(onError);
      self->readNext();
    });
  }

  void close() override {
    asio::post(ioc_, [self = this->shared_from_this()] { self->closeNow(); });
  }

  // I/O thread only.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    writeTimer_.cancel();
  }

 private:
  struct WriteOp {
    std::string_view text;
    Completion done;
  };

  void enqueue(const std::shared_ptr<WriteOp>& op) {
    if (closed_) {
      op->done.complete(Error::make("write: connection closed"));
      return;
    }
    writes_.push_back(op);
    if (writes_.size() == 1) writeNext();
  }

  void writeNext() {
    const auto& op = writes_.front();
    std::uint64_t seq = ++writeSeq_;
    writeTimer_.expires_after(writeTimeout_);
    writeTimer_.async_wait([self = this->shared_from_this(), seq](beast::error_code ec) {
      if (ec || seq != self->writeSeq_) return;
      self->writeTimedOut_ = true;
      self->closeNow();
    });
    ws_.text(true);
    ws_.async_write(asio::buffer(op->text.data(), op->text.size()),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writeDone(ec);
                    });
  }

  void writeDone(const beast::error_code& ec) {
    ++writeSeq_;  // a timer that fires from now on belongs to no write
    writeTimer_.cancel();
    auto op = std::move(writes_.front());
    writes_.pop_front();
    if (!ec) {
      op->done.complete({});
    } else if (writeTimedOut_) {
      writeTimedOut_ = false;
      op->done.complete(Error::make("write: i/o timeout"));
    } else {
      op->done.complete(Error::make("write: " + ec.message()));
    }
    if (writes_.empty()) return;
    if (!closed_) {
      writeNext();
      return;
    }
    for (auto& rest : writes_) rest->done.complete(Error::make("write: connection closed"));
    writes_.clear();
  }

  void readNext() {
    ws_.async_read(readBuf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  void onRead(const beast::error_code& ec) {
    if (ec) {
      auto onError = std::move(onError_);
      onMessage_ = nullptr;
      if (onError) onError(Error::make(readErrorText(ec, ws_.reason())));
      return;
    }
    auto data = readBuf_.cdata();
    onMessage_(std::string_view(static_cast<const char*>(data.data()), data.size()));
    readBuf_.clear();
    // One huge reply must not pin its buffer for the connection's whole life.
    if (readBuf_.capacity() > kKeepReadBuffer) readBuf_.shrink_to_fit();
    readNext();
  }

  static constexpr std::size_t kKeepReadBuffer = 64 * 1024;

  asio::io_context& ioc_;
  const Duration writeTimeout_;
  websocket::stream<Stream> ws_;
  asio::steady_timer writeTimer_;
  // I/O-thread state.
  std::deque<std::shared_ptr<WriteOp>> writes_;
  std::uint64_t writeSeq_ = 0;
  bool writeTimedOut_ = false;
  bool closed_ = false;
  beast::flat_buffer readBuf_;
  MessageHandler onMessage_;
  ErrorHandler onError_;
};

// One dial on the I/O thread: lookup, TCP connect, TLS, upgrade, all under one deadline. The
// first of success, failure, deadline or cancellation settles it; later handlers only find the
// socket closed.
template <class Stream>
class DialOp : public std::enable_shared_from_this<DialOp<Stream>> {
 public:
  DialOp(asio::io_context& ioc, const GatewayUrl& url, Duration timeout,
         std::shared_ptr<WsConnection<Stream>> conn)
      : url_(url), timeout_(timeout), resolver_(ioc), deadline_(ioc), conn_(std::move(conn)) {}

  Completion& done() { return done_; }
  const std::shared_ptr<WsConnection<Stream>>& connection() const { return conn_; }

  void start() {
    deadline_.expires_after(timeout_);
    deadline_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->fail(Error::make(self->stage_ + ": i/o timeout"));
    });
    stage_ = "lookup " + url_.host;
    resolver_.async_resolve(
        url_.host, url_.port,
        [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
          self->onResolved(ec, std::move(r));
        });
  }

  void cancel() { fail(Error::make("dial cancelled")); }

 private:
  void onResolved(const beast::error_code& ec, tcp::resolver::results_type results) {
    if (finished_) return;
    if (ec) return fail(Error::make(stage_ + ": " + ec.message()));
    stage_ = "dial tcp " + url_.hostHeader;
    asio::async_connect(
        beast::get_lowest_layer(conn_->ws()), results,
        [self = this->shared_from_this()](beast::error_code ec2, const tcp::endpoint&) {
          self->onConnected(ec2);
        });
  }

  void onConnected(const beast::error_code& ec) {
    if (finished_) return;
    if (ec) return fail(Error::make(stage_ + ": " + ec.message()));
    beast::error_code ignored;
    beast::get_lowest_layer(conn_->ws()).set_option(tcp::no_delay(true), ignored);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stage_ = "tls handshake";
      TlsStream& tls = conn_->ws().next_layer();
      if (Error err = verifyPeerAs(tls)) return fail(err);
      tls.async_handshake(ssl::stream_base::client,
                          [self = this->shared_from_this()](beast::error_code ec2) {
                            if (self->finished_) return;
                            if (ec2)
                              return self->fail(Error::make("tls handshake: " + ec2.message()));
                            self->upgrade();
                          });
    } else {
      upgrade();
    }
  }

  // The certificate must name the host we dialled; SNI is sent for names, not for addresses.
  Error verifyPeerAs(TlsStream& tls) {
    SSL* handle = tls.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    int ok = 0;
    if (url_.hostIsAddress) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), url_.host.size()) &&
           SSL_set_tlsext_host_name(handle, url_.host.c_str());
    }
    if (!ok) return Error::make("tls: cannot set the expected server name " + url_.host);
    tls.set_verify_mode(ssl::verify_peer);
    return {};
  }

  void upgrade() {
    stage_ = "websocket handshake";
    auto& ws = conn_->ws();
    // Beast adds a User-Agent of its own; the upgrade carries only what RFC 6455 requires.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    ws.async_handshake(
        response_, url_.hostHeader, url_.target,
        [self = this->shared_from_this()](beast::error_code ec) { self->onUpgraded(ec); });
  }

  void onUpgraded(const beast::error_code& ec) {
    if (finished_) return;
    if (ec == websocket::error::upgrade_declined) {
      return fail(Error::make(
          fmt::format("websocket handshake: bad handshake (HTTP {})", response_.result_int())));
    }
    if (ec) return fail(Error::make(stage_ + ": " + ec.message()));
    // A protocol failure on a read ends in a closing handshake; bound it like the opening one.
    conn_->ws().set_option(websocket::stream_base::timeout{
        std::chrono::duration_cast<websocket::stream_base::duration>(timeout_),
        websocket::stream_base::none(), false});
    finished_ = true;
    deadline_.cancel();
    done_.complete({});
  }

  void fail(Error err) {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    resolver_.cancel();
    conn_->closeNow();
    done_.complete(std::move(err));
  }

  const GatewayUrl url_;
  const Duration timeout_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  std::shared_ptr<WsConnection<Stream>> conn_;
  websocket::response_type response_;
  std::string stage_;
  bool finished_ = false;
  Completion done_;
};

template <class Stream, class... StreamArgs>
Result<std::shared_ptr<GatewayConnection>> dialWith(asio::io_context& ioc, const GatewayUrl& url,
                                                    const DialerOptions& options,
                                                    std::stop_token stop, StreamArgs&&... args) {
  auto conn =
      std::make_shared<WsConnection<Stream>>(ioc, options, std::forward<StreamArgs>(args)...);
  auto op = std::make_shared<DialOp<Stream>>(ioc, url, options.timeout, conn);
  asio::post(ioc, [op] { op->start(); });
  if (!op->done().wait(stop)) {
    asio::post(ioc, [op] { op->cancel(); });
    op->done().waitFinished();
  }
  if (Error err = op->done().result()) return err;
  return std::shared_ptr<GatewayConnection>(std::move(conn));
}

}  // namespace

struct GatewayDialer::Impl {
  explicit Impl(DialerOptions opts) : options(std::move(opts)) {}
  ~Impl() {
    // run() does not watch a stop token: end it here, before the context and streams go.
    work.reset();
    ioc.stop();
    thread.join();
  }

  // Built at the first wss dial, so a plain ws agent never loads a trust store.
  Result<ssl::context*> tlsContext() {
    std::lock_guard lock(tlsMu);
    if (tls) return tls.get();
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    if (options.caFile.empty()) {
      ctx->set_default_verify_paths(ec);
      if (ec) return Error::make("tls: load system trust store: " + ec.message());
    } else {
      ctx->load_verify_file(options.caFile, ec);
      if (ec) return Error::make("tls: load CA file " + options.caFile + ": " + ec.message());
    }
    ctx->set_verify_mode(ssl::verify_peer);
    tls = std::move(ctx);
    return tls.get();
  }

  DialerOptions options;
  std::mutex tlsMu;
  std::unique_ptr<ssl::context> tls;  // outlives the I/O context and every stream that uses it
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::jthread thread{[this] { ioc.run(); }};
};

GatewayDialer::GatewayDialer(DialerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

GatewayDialer::~GatewayDialer() = default;

Result<std::shared_ptr<GatewayConnection>> GatewayDialer::dial(const GatewayUrl& url,
                                                               std::stop_token stop) {
  const DialerOptions& options = impl_->options;
  try {
    if (!url.tls) return dialWith<PlainStream>(impl_->ioc, url, options, stop, impl_->ioc);
    auto ctx = impl_->tlsContext();
    if (!ctx) return ctx.error();
    return dialWith<TlsStream>(impl_->ioc, url, options, stop, impl_->ioc, **ctx);
  } catch (const std::exception& e) {  // Asio reports a failed SSL_CTX_new/SSL_new by throwing
    return Error::make(std::string("dial: ") + e.what());
  }
}

}  // namespace halvern
