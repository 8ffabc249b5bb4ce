#include "sender/gateway_connection.h"

#include <dirent.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <utility>

#include "config/auth.h"

namespace halvern {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainStream = tcp::socket;
using TlsStream = ssl::stream<tcp::socket>;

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
      : writeTimeout_(options.timeout),
        ws_(std::forward<StreamArgs>(args)...),
        writeTimer_(ioc),
        // A reply sent in many small frames is only refused once its frames add up to more than
        // the limit; the buffer must not double past it on the way there.
        readBuf_(static_cast<std::size_t>(options.maxReplyBytes)) {
    ws_.read_message_max(options.maxReplyBytes);
  }

  websocket::stream<Stream>& ws() { return ws_; }

  void write(std::string_view text, WriteDone done) override {
    if (closed_) {
      done(Error::make("write: connection closed"));
      return;
    }
    writes_.push_back({text, std::move(done)});
    if (!writing_) writeNext();
  }

  void startReading(MessageHandler onMessage, EndHandler onEnd) override {
    onMessage_ = std::move(onMessage);
    onEnd_ = std::move(onEnd);
    if (closed_) {
      end({ConnectionEnd::Cause::ClosedByUs, Error::make("read: connection closed"), 0});
      return;
    }
    readNext();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    closedByUs_ = true;
    closeSocket();
  }

  // The dial failed: no handler of the sender is installed yet.
  void abandon() {
    closed_ = true;
    closeSocket();
  }

 private:
  struct PendingWrite {
    std::string_view text;
    WriteDone done;
  };

  void closeSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    writeTimer_.cancel();
  }

  void writeNext() {
    writing_ = true;
    const PendingWrite& op = writes_.front();
    std::uint64_t seq = ++writeSeq_;
    writeTimer_.expires_after(writeTimeout_);
    writeTimer_.async_wait([self = this->shared_from_this(), seq](beast::error_code ec) {
      if (ec || seq != self->writeSeq_) return;
      self->writeTimedOut_ = true;
      self->closed_ = true;
      self->closeSocket();
    });
    ws_.text(true);
    ws_.async_write(asio::buffer(op.text.data(), op.text.size()),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writeDone(ec);
                    });
  }

  void writeDone(const beast::error_code& ec) {
    writing_ = false;
    ++writeSeq_;  // a timer that fires from now on belongs to no write
    writeTimer_.cancel();
    PendingWrite op = std::move(writes_.front());
    writes_.pop_front();
    Error result;
    if (ec && writeTimedOut_) {
      writeTimedOut_ = false;
      result = Error::make("write: i/o timeout");
    } else if (ec) {
      result = Error::make("write: " + ec.message());
    }
    // The callback may write again (which starts the next write) or close the connection;
    // once it is closed, the writes still queued fail.
    op.done(std::move(result));
    if (closed_) {
      while (!writes_.empty()) {
        PendingWrite rest = std::move(writes_.front());
        writes_.pop_front();
        rest.done(Error::make("write: connection closed"));
      }
    } else if (!writing_ && !writes_.empty()) {
      writeNext();
    }
  }

  void readNext() {
    ws_.async_read(readBuf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  void onRead(const beast::error_code& ec) {
    if (ec) {
      const bool ours = closedByUs_;
      ConnectionEnd end{ours ? ConnectionEnd::Cause::ClosedByUs : ConnectionEnd::Cause::ReadError,
                        Error::make(readErrorText(ec, ws_.reason())), 0};
      if (ec == websocket::error::closed) end.closeCode = static_cast<int>(ws_.reason().code);
      if (!closed_) {
        closed_ = true;
        closeSocket();
      }
      this->end(end);
      return;
    }
    auto data = readBuf_.cdata();
    if (onMessage_)
      onMessage_(std::string_view(static_cast<const char*>(data.data()), data.size()));
    readBuf_.clear();
    // One huge reply must not pin its buffer for the connection's whole life.
    if (readBuf_.capacity() > kKeepReadBuffer) readBuf_.shrink_to_fit();
    if (closed_) {
      end({ConnectionEnd::Cause::ClosedByUs, Error::make("read: connection closed"), 0});
      return;
    }
    readNext();
  }

  void end(const ConnectionEnd& how) {
    EndHandler onEnd = std::move(onEnd_);
    onMessage_ = nullptr;
    if (onEnd) onEnd(how);
  }

  static constexpr std::size_t kKeepReadBuffer = 64 * 1024;

  const Duration writeTimeout_;
  websocket::stream<Stream> ws_;
  asio::steady_timer writeTimer_;
  std::deque<PendingWrite> writes_;
  std::uint64_t writeSeq_ = 0;
  bool writing_ = false;  // an async_write is under way
  bool writeTimedOut_ = false;
  bool closed_ = false;
  bool closedByUs_ = false;
  beast::flat_buffer readBuf_;
  MessageHandler onMessage_;
  EndHandler onEnd_;
};

// The first certificate check that failed in a handshake: OpenSSL's reason and the subject of the
// certificate it concerns.
struct VerifyFailure {
  std::string reason;
  std::string subject;
};

// The proxy's reply to CONNECT is a header of a few hundred bytes; more is no proxy we can use.
constexpr std::size_t kMaxProxyReplyBytes = 16 * 1024;

// A proxy's text made safe for one log line.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) out += static_cast<unsigned char>(c) < ' ' || c == 0x7f ? '?' : c;
  return out;
}

// One dial: lookup, TCP connect, the proxy's tunnel, TLS, upgrade, all under one deadline. The
// first of success, failure, deadline or cancellation settles it; later handlers only find the
// socket closed.
template <class Stream>
class DialOp final : public DialAttempt, public std::enable_shared_from_this<DialOp<Stream>> {
 public:
  DialOp(asio::io_context& ioc, const GatewayUrl& url, ProxyEndpoint proxy,
         const DialerOptions& options, std::shared_ptr<WsConnection<Stream>> conn,
         GatewayDialer::DialDone done)
      : url_(url),
        proxy_(std::move(proxy)),
        serverName_(options.tls.serverName),
        timeout_(options.timeout),
        resolver_(ioc),
        deadline_(ioc),
        conn_(std::move(conn)),
        done_(std::move(done)) {}

  void start() {
    deadline_.expires_after(timeout_);
    deadline_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->fail(Error::make(self->stage_ + ": i/o timeout"));
    });
    const std::string& host = proxy_.direct() ? url_.host : proxy_.host;
    stage_ = "lookup " + host;
    resolver_.async_resolve(
        host, proxy_.direct() ? url_.port : proxy_.port,
        [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
          self->onResolved(ec, std::move(r));
        });
  }

  void cancel() override {
    if (finished_) return;
    done_ = nullptr;
    fail(Error::make("dial cancelled"));
  }

 private:
  void onResolved(const beast::error_code& ec, tcp::resolver::results_type results) {
    if (finished_) return;
    if (ec) return fail(Error::make(stage_ + ": " + ec.message()));
    stage_ = proxy_.direct() ? "dial tcp " + url_.hostHeader : "dial tcp proxy " + proxy_.authority;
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
    // A dial to a local port nobody listens on can connect the socket to itself (the kernel may
    // pick that very port as the source); that is no gateway, and it would keep the port from
    // the gateway when it comes back.
    auto& socket = beast::get_lowest_layer(conn_->ws());
    if (socket.local_endpoint(ignored) == socket.remote_endpoint(ignored)) {
      return fail(Error::make(stage_ + ": connection refused (connected to itself)"));
    }
    beast::get_lowest_layer(conn_->ws()).set_option(tcp::no_delay(true), ignored);
    if (proxy_.direct()) return secure();
    openTunnel();
  }

  // Asks the proxy for a tunnel to the gateway; the TLS and the upgrade then run through it.
  void openTunnel() {
    stage_ = "proxy CONNECT " + proxy_.authority;
    const std::string target =
        (url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host) + ":" +
        url_.port;
    proxyRequest_ = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!proxy_.basicAuth.empty()) {
      proxyRequest_ += "Proxy-Authorization: Basic " + proxy_.basicAuth + "\r\n";
    }
    proxyRequest_ += "\r\n";
    asio::async_write(beast::get_lowest_layer(conn_->ws()), asio::buffer(proxyRequest_),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        self->proxyRequest_.clear();  // it holds the credentials
                        if (self->finished_) return;
                        if (ec) return self->fail(Error::make(self->stage_ + ": " + ec.message()));
                        self->readTunnelReply();
                      });
  }

  void readTunnelReply() {
    asio::async_read_until(beast::get_lowest_layer(conn_->ws()),
                           asio::dynamic_buffer(proxyReply_, kMaxProxyReplyBytes), "\r\n\r\n",
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                             self->onTunnelReply(ec, n);
                           });
  }

  void onTunnelReply(const beast::error_code& ec, std::size_t headerBytes) {
    if (finished_) return;
    if (ec == asio::error::not_found) return fail(Error::make(stage_ + ": reply header too large"));
    if (ec) return fail(Error::make(stage_ + ": " + ec.message()));
    const std::string_view reply(proxyReply_);
    const std::string_view statusLine = reply.substr(0, reply.find("\r\n"));
    // "HTTP/1.1 200 Connection established"; a refusal may come with a body, never read.
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ') {
      return fail(Error::make(stage_ + ": not an HTTP reply"));
    }
    if (statusLine[9] != '2') {
      return fail(Error::make(stage_ + ": HTTP " + printable(statusLine.substr(9, 120))));
    }
    // Nothing may follow a tunnel's reply: the gateway speaks only after we do.
    if (proxyReply_.size() != headerBytes) {
      return fail(Error::make(stage_ + ": the proxy sent data after its reply"));
    }
    proxyReply_.clear();
    proxyReply_.shrink_to_fit();
    secure();
  }

  void secure() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stage_ = "tls handshake";
      TlsStream& tls = conn_->ws().next_layer();
      if (Error err = verifyPeerAs(tls)) return fail(err);
      tls.async_handshake(ssl::stream_base::client,
                          [self = this->shared_from_this()](beast::error_code ec2) {
                            if (self->finished_) return;
                            if (ec2) return self->fail(self->handshakeError(ec2));
                            self->upgrade();
                          });
    } else {
      upgrade();
    }
  }

  // The certificate must name the host we dialled, or the configured server name; SNI is sent
  // for names, not for addresses.
  Error verifyPeerAs(TlsStream& tls) {
    SSL* handle = tls.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    const std::string& name = serverName_.empty() ? url_.host : serverName_;
    bool isAddress = url_.hostIsAddress;
    if (!serverName_.empty()) {
      boost::system::error_code notAddress;
      asio::ip::make_address(serverName_, notAddress);
      isAddress = !notAddress;
    }
    int ok = 0;
    if (isAddress) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) &&
           SSL_set_tlsext_host_name(handle, name.c_str());
    }
    if (!ok) return Error::make("tls: cannot set the expected server name " + name);
    tls.set_verify_mode(ssl::verify_peer);
    beast::error_code ec;
    tls.set_verify_callback(
        [failure = verifyFailure_](bool preverified, ssl::verify_context& ctx) {
          if (!preverified && failure->reason.empty()) {
            X509_STORE_CTX* store = ctx.native_handle();
            failure->reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
            if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
              char subject[512];
              X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
              failure->subject = subject;
            }
          }
          return preverified;
        },
        ec);
    if (ec) return Error::make("tls: " + ec.message());
    return {};
  }

  Error handshakeError(const beast::error_code& ec) const {
    if (verifyFailure_->reason.empty()) return Error::make("tls handshake: " + ec.message());
    std::string text = "tls handshake: certificate verify failed: " + verifyFailure_->reason;
    if (!verifyFailure_->subject.empty()) text += " (subject " + verifyFailure_->subject + ")";
    return Error::make(std::move(text));
  }

  void upgrade() {
    stage_ = "websocket handshake";
    auto& ws = conn_->ws();
    // Beast adds a User-Agent of its own; the upgrade carries only what RFC 6455 requires, and
    // the URL's user information as basic credentials when it has some.
    ws.set_option(
        websocket::stream_base::decorator([auth = url_.basicAuth](websocket::request_type& req) {
          req.erase(beast::http::field::user_agent);
          if (!auth.empty()) req.set(beast::http::field::authorization, "Basic " + auth);
        }));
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
    GatewayDialer::DialDone done = std::move(done_);
    if (done) done(std::shared_ptr<GatewayConnection>(std::move(conn_)));
  }

  void fail(Error err) {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    resolver_.cancel();
    // The socket is closed but kept: a connect or handshake still under way completes later
    // and touches it. The connection goes with this object, once its last handler has run.
    conn_->abandon();
    GatewayDialer::DialDone done = std::move(done_);
    if (done) done(std::move(err));
  }

  const GatewayUrl url_;
  const ProxyEndpoint proxy_;
  const std::string serverName_;
  const Duration timeout_;
  std::shared_ptr<VerifyFailure> verifyFailure_ = std::make_shared<VerifyFailure>();
  std::string proxyRequest_;
  std::string proxyReply_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  std::shared_ptr<WsConnection<Stream>> conn_;
  GatewayDialer::DialDone done_;
  websocket::response_type response_;
  std::string stage_;
  bool finished_ = false;
};

// Cancels the dial when the sender drops it.
template <class Op>
class DialHandle final : public DialAttempt {
 public:
  explicit DialHandle(std::shared_ptr<Op> op) : op_(std::move(op)) {}
  ~DialHandle() override { cancel(); }
  void cancel() override {
    if (auto op = op_.lock()) op->cancel();
  }

 private:
  std::weak_ptr<Op> op_;
};

// A dial that failed before it began.
class FailedDial final : public DialAttempt {
 public:
  void cancel() override {}
};

// Whether the directory holds certificates under their subject-hash names ("<8 hex>.0"), which
// lets OpenSSL look up the one root a chain needs instead of loading the whole bundle.
bool hashedCertDir(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return false;
  bool found = false;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the directory stream is this function's alone
  while (dirent* e = ::readdir(d)) {
    const std::size_t n = std::strlen(e->d_name);
    if (n == 10 && e->d_name[8] == '.' && e->d_name[9] == '0') {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

class WebSocketDialer final : public GatewayDialer {
 public:
  WebSocketDialer(EventLoop& loop, DialerOptions options)
      : ioc_(loop.context()), options_(std::move(options)) {}

  std::unique_ptr<DialAttempt> dial(const GatewayUrl& url, DialDone done) override {
    try {
      Result<ProxyEndpoint> proxy = proxyFor(url, options_.proxy);
      if (!proxy) {
        done(proxy.error());
        return std::make_unique<FailedDial>();
      }
      if (!url.tls) return start<PlainStream>(url, std::move(*proxy), std::move(done), ioc_);
      auto ctx = tlsContext();
      if (!ctx) {
        done(ctx.error());
        return std::make_unique<FailedDial>();
      }
      return start<TlsStream>(url, std::move(*proxy), std::move(done), ioc_, **ctx);
    } catch (const std::exception& e) {  // Asio reports a failed SSL_CTX_new/SSL_new by throwing
      done(Error::make(std::string("dial: ") + e.what()));
      return std::make_unique<FailedDial>();
    }
  }

 private:
  template <class Stream, class... StreamArgs>
  std::unique_ptr<DialAttempt> start(const GatewayUrl& url, ProxyEndpoint proxy, DialDone done,
                                     StreamArgs&&... args) {
    auto conn =
        std::make_shared<WsConnection<Stream>>(ioc_, options_, std::forward<StreamArgs>(args)...);
    auto op = std::make_shared<DialOp<Stream>>(ioc_, url, std::move(proxy), options_,
                                               std::move(conn), std::move(done));
    op->start();
    return std::make_unique<DialHandle<DialOp<Stream>>>(op);
  }

  // Built at the first wss dial, so a plain ws agent never loads a trust store.
  Result<ssl::context*> tlsContext() {
    if (tls_) return tls_.get();
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    const TlsOptions& tls = options_.tls;
    // NOLINTBEGIN(concurrency-mt-unsafe): the environment is not changed while the agent runs
    const bool storeFromEnvironment = std::getenv(X509_get_default_cert_file_env()) != nullptr ||
                                      std::getenv(X509_get_default_cert_dir_env()) != nullptr;
    // NOLINTEND(concurrency-mt-unsafe)
    if (!tls.caFile.empty()) {
      ctx->load_verify_file(tls.caFile, ec);
      if (ec) return Error::make("tls: load CA file " + tls.caFile + ": " + ec.message());
    } else if (storeFromEnvironment) {
      // As OpenSSL documents it: SSL_CERT_FILE replaces the default bundle, SSL_CERT_DIR the
      // default directory; the other one stays.
      ctx->set_default_verify_paths(ec);
      if (ec)
        return Error::make("tls: load trust store from SSL_CERT_FILE/SSL_CERT_DIR: " +
                           ec.message());
    } else if (hashedCertDir(X509_get_default_cert_dir())) {
      // Roots are read from the hashed directory when a chain needs one: a few kilobytes instead
      // of the whole bundle parsed into memory.
      if (SSL_CTX_set_default_verify_dir(ctx->native_handle()) != 1) {
        return Error::make("tls: load system trust store: cannot use " +
                           std::string(X509_get_default_cert_dir()));
      }
    } else {
      ctx->set_default_verify_paths(ec);
      if (ec) return Error::make("tls: load system trust store: " + ec.message());
    }
    if (!tls.certFile.empty() || !tls.keyFile.empty()) {
      if (Error err = useClientIdentity(*ctx, tls)) return err;
    }
    ctx->set_verify_mode(ssl::verify_peer);
    tls_ = std::move(ctx);
    return tls_.get();
  }

  // The client certificate for mutual TLS. The key is read through the credential check and
  // handed to OpenSSL from memory, so the file checked is the file used; its text is never shown.
  static Error useClientIdentity(ssl::context& ctx, const TlsOptions& tls) {
    if (tls.certFile.empty() || tls.keyFile.empty()) {
      return Error::make("tls: a client certificate needs both cert_file and key_file");
    }
    beast::error_code ec;
    ctx.use_certificate_chain_file(tls.certFile, ec);
    if (ec)
      return Error::make("tls: load client certificate " + tls.certFile + ": " + ec.message());
    Result<Secret> key = readPrivateKeyFile(tls.keyFile);
    if (!key) return Error::wrap("tls: client key", key.error());
    ctx.use_private_key(asio::buffer(key->reveal()), ssl::context::pem, ec);
    if (ec) return Error::make("tls: load client key " + tls.keyFile + ": " + ec.message());
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
      return Error::make("tls: client key " + tls.keyFile + " does not match the certificate " +
                         tls.certFile);
    }
    return {};
  }

  asio::io_context& ioc_;
  const DialerOptions options_;
  // Outlives every stream that uses it: streams hold the dialer's connections, which the sender
  // drops before the dialer.
  std::unique_ptr<ssl::context> tls_;
};

}  // namespace

std::unique_ptr<GatewayDialer> NewWebSocketDialer(EventLoop& loop, DialerOptions options) {
  return std::make_unique<WebSocketDialer>(loop, std::move(options));
}

}  // namespace halvern
