/*
 * Serves /metrics, /healthz and /readyz over HTTP or HTTPS with Boost.Beast on the event loop.
 * create checks the listen address and TLS files and builds a shared State, and start binds and
 * begins the accept loop. Each accepted socket gets a Session that reads only a request header,
 * asks State::respond for the answer, writes it and loops while keep-alive holds. Sessions
 * register in State's map so stop can close them all, and each keeps State alive through its
 * shared_ptr.
 */
#include "web/web_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <optional>
#include <unordered_map>

#include "web/basic_auth.h"
#include "web/scrape.h"

namespace halvern::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Result<ListenAddress> parseListenAddress(std::string_view text) {
  std::string_view host;
  std::string_view port;
  // The bracketed form carries IPv6: "[::1]:9100" gives host "::1" and port "9100"; "[::1]"
  // without ":port" is refused.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return Error::make("invalid listen address \"" + std::string(text) + "\": want [host]:port");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos ||
        text.substr(0, colon).find(':') != std::string_view::npos)
      return Error::make("invalid listen address \"" + std::string(text) + "\": want host:port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  ListenAddress out;
  unsigned value = 0;
  // The whole port must parse: "91a" fails the end check, "70000" parses but exceeds 65535, and an
  // empty port is refused.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535)
    return Error::make("invalid listen address \"" + std::string(text) + "\": bad port");
  out.port = static_cast<std::uint16_t>(value);
  // An empty host stays empty, and start then listens on every IPv4 address.
  if (host == "localhost") {
    out.host = "127.0.0.1";
  } else if (!host.empty()) {
    boost::system::error_code bad;
    // Only literal addresses pass; any host name other than localhost is refused.
    asio::ip::make_address(std::string(host), bad);
    if (bad) {
      return Error::make("invalid listen address \"" + std::string(text) +
                         "\": host must be an IP address or localhost");
    }
    out.host = std::string(host);
  }
  return out;
}

namespace {

// Gives State's map one type for sessions of both stream kinds, so stop can close them without
// knowing which kind each is.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void close() = 0;
};

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

// Shared by WebServer, each session and each pending accept, so it lives until the last of these
// lets go.
struct WebServer::State : std::enable_shared_from_this<WebServer::State> {
  State(EventLoop& l, WebServerOptions o, WebContent c, Logger& log, ListenAddress a)
      : loop(l),
        options(std::move(o)),
        content(std::move(c)),
        logger(log),
        address(std::move(a)),
        auth(options.basicAuthUsers),
        acceptor(l.context()) {}

  EventLoop& loop;
  const WebServerOptions options;
  const WebContent content;
  Logger& logger;
  const ListenAddress address;
  BasicAuth auth;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  bool stopped = false;
  // Keyed by raw pointer so a session's destructor can erase its own entry; weak values keep the
  // map from holding sessions alive.
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;

  void accept();
  http::response<http::string_body> respond(const http::request<http::empty_body>& req);
};

namespace {

http::response<http::string_body> textResponse(http::status status, unsigned version,
                                               std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, kTextPlain);
  res.body() = std::move(body);
  res.content_length(res.body().size());
  return res;
}

template <typename Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  // The buffer is limited to the header limit plus 1024; a header that outgrows it fails with
  // buffer_overflow, which onHeader answers with 431.
  Session(std::shared_ptr<WebServer::State> state, Stream stream)
      : state_(std::move(state)),
        stream_(std::move(stream)),
        buffer_(state_->options.maxHeaderBytes + 1024) {}
  // Runs when the last shared_ptr goes, that is once no handler of this session is pending.
  ~Session() override { state_->sessions.erase(this); }

  void start() {
    // Registered before the first asynchronous step, so stop reaches the session even during a TLS
    // handshake.
    state_->sessions.emplace(this, this->weak_from_this());
    if constexpr (kTls) {
      // The TLS handshake shares the header timeout.
      tcpStream().expires_after(state_->options.headerTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->close();
                                self->readRequest();
                              });
    } else {
      readRequest();
    }
  }

  void close() override {
    beast::error_code ignored;
    // Errors are ignored because the peer or a timeout may already have closed the socket.
    tcpStream().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcpStream().close();
  }

 private:
  // Any stream other than the plain tcp_stream is treated as TLS.
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream& tcpStream() { return beast::get_lowest_layer(stream_); }

  void readRequest() {
    // A fresh parser for each request, since a Beast parser serves one message only.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(state_->options.maxHeaderBytes));
    // The timer restarts for each request, so an idle keep-alive connection closes after
    // headerTimeout.
    tcpStream().expires_after(state_->options.headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(beast::error_code ec) {
    // An oversized header gets 431 and then closes. The version is fixed at 1.1 because the
    // request's own version was not parsed.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return send(textResponse(http::status::request_header_fields_too_large, 11,
                               "request header too large\n"),
                  false);
    }
    if (ec) return close();
    const http::request<http::empty_body>& req = parser_->get();
    // A request body is refused and the connection closes, because the body is never read and
    // would be taken for the next request.
    if (parser_->chunked() || parser_->content_length().value_or(0) > 0) {
      return send(textResponse(http::status::payload_too_large, req.version(),
                               "request bodies are not accepted\n"),
                  false);
    }
    send(state_->respond(req), req.keep_alive());
  }

  void send(http::response<http::string_body> res, bool keepAlive) {
    res.keep_alive(keepAlive);
    response_ = std::move(res);
    // The write has the same time limit as a header read.
    tcpStream().expires_after(state_->options.headerTimeout);
    http::async_write(
        stream_, response_,
        [self = this->shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
          // After stop, keep-alive ends with the response in flight.
          if (ec || !keepAlive || self->state_->stopped) return self->finish();
          self->readRequest();
        });
  }

  void finish() {
    // TLS sends its shutdown before the socket closes; the shutdown's error is ignored and close
    // runs either way.
    if constexpr (kTls) {
      tcpStream().expires_after(state_->options.headerTimeout);
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->close(); });
    } else {
      close();
    }
  }

  std::shared_ptr<WebServer::State> state_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  // Kept as a member because async_write reads it until its handler runs.
  http::response<http::string_body> response_;
};

}  // namespace

void WebServer::State::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    // After stop closes the acceptor, the handler returns without arming another accept, which
    // ends the loop.
    if (self->stopped || !self->acceptor.is_open()) return;
    if (!ec) {
      // The cap counts sessions still in the map, including ones in TLS shutdown.
      if (self->sessions.size() >= self->options.maxConnections) {
        beast::error_code ignored;
        socket.close(ignored);  // over the cap: closed at once, nothing read
      } else if (self->tls) {
        using TlsStream = beast::ssl_stream<beast::tcp_stream>;
        auto session = std::make_shared<Session<TlsStream>>(
            self, TlsStream(beast::tcp_stream(std::move(socket)), *self->tls));
        session->start();
      } else {
        auto session = std::make_shared<Session<beast::tcp_stream>>(
            self, beast::tcp_stream(std::move(socket)));
        session->start();
      }
    }
    // Re-armed after an accept error as well, so one failed accept does not end the loop.
    self->accept();
  });
}

http::response<http::string_body> WebServer::State::respond(
    const http::request<http::empty_body>& req) {
  const unsigned version = req.version();
  // Credentials are checked before the path, so unknown paths also answer 401. A missing header
  // reads as empty and fails to parse.
  if (auth.enabled() && !auth.verify(req[http::field::authorization])) {
    auto res = textResponse(http::status::unauthorized, version, "unauthorized\n");
    res.set(http::field::www_authenticate, "Basic realm=\"halvern-metric-agent\"");
    return res;
  }
  std::string_view target = req.target();
  // The query string is ignored when matching the path.
  target = target.substr(0, target.find('?'));
  if (target != "/metrics" && target != "/healthz" && target != "/readyz") {
    return textResponse(http::status::not_found, version, "not found\n");
  }
  const bool head = req.method() == http::verb::head;
  if (!head && req.method() != http::verb::get) {
    auto res = textResponse(http::status::method_not_allowed, version, "method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }

  http::response<http::string_body> res;
  if (target == "/metrics") {
    Result<std::string> text = content.metrics();
    if (!text) {
      logger.warn("Cannot serve the metrics page", {{"error", text.error()}});
      res =
          textResponse(http::status::internal_server_error, version, "cannot render the metrics\n");
    } else {
      res = http::response<http::string_body>{http::status::ok, version};
      res.set(http::field::content_type, kExpositionType);
      res.set(http::field::vary, "Accept-Encoding");
      // If compression fails, the plain text is sent instead, without Content-Encoding.
      if (acceptsGzip(req[http::field::accept_encoding])) {
        Result<std::string> packed = gzipCompress(*text);
        if (packed) {
          res.set(http::field::content_encoding, "gzip");
          res.body() = std::move(*packed);
        } else {
          res.body() = std::move(*text);
        }
      } else {
        res.body() = std::move(*text);
      }
    }
  } else if (target == "/healthz") {
    res = content.healthy()
              ? textResponse(http::status::ok, version, "ok\n")
              : textResponse(http::status::service_unavailable, version,
                             "not making progress: a collector has not completed in time\n");
  } else {
    const std::string problem = content.notReady();
    res = problem.empty()
              ? textResponse(http::status::ok, version, "ready\n")
              : textResponse(http::status::service_unavailable, version, problem + "\n");
  }
  // Every answer, errors included, is marked not to be cached.
  res.set(http::field::cache_control, "no-store");
  res.content_length(res.body().size());
  // Content-Length is set from the full body before HEAD empties it.
  if (head) res.body().clear();  // the length stays that of the GET answer
  return res;
}

Result<std::unique_ptr<WebServer>> WebServer::create(EventLoop& loop, WebServerOptions options,
                                                     WebContent content, Logger& logger) {
  Result<ListenAddress> address = parseListenAddress(options.listenAddress);
  if (!address) return address.error();
  // Either file alone asks for TLS, and TLS then needs both files.
  const bool wantTls = !options.certFile.empty() || !options.keyFile.empty();
  if (wantTls && (options.certFile.empty() || options.keyFile.empty()))
    return Error::make("web TLS needs both cert_file and key_file");
  if (!wantTls && !options.clientCaFile.empty())
    return Error::make("web client_ca_file needs cert_file and key_file");
  auto state = std::make_shared<State>(loop, std::move(options), std::move(content), logger,
                                       std::move(*address));
  if (wantTls) {
    asio::ssl::context tls(asio::ssl::context::tls_server);
    // Only TLS 1.2 and later are accepted.
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    boost::system::error_code ec;
    tls.use_certificate_chain_file(state->options.certFile, ec);
    if (ec)
      return Error::make("web TLS: cannot load " + state->options.certFile + ": " + ec.message());
    tls.use_private_key_file(state->options.keyFile, asio::ssl::context::pem, ec);
    if (ec)
      return Error::make("web TLS: cannot load " + state->options.keyFile + ": " + ec.message());
    if (!state->options.clientCaFile.empty()) {
      tls.load_verify_file(state->options.clientCaFile, ec);
      if (ec) {
        return Error::make("web TLS: cannot load " + state->options.clientCaFile + ": " +
                           ec.message());
      }
      // With a client CA, a client without a certificate that verifies against it fails the
      // handshake.
      tls.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
    state->tls.emplace(std::move(tls));
  }
  return std::unique_ptr<WebServer>(new WebServer(std::move(state)));
}

WebServer::~WebServer() {
  if (state_) stop();
}

Error WebServer::start() {
  State& s = *state_;
  boost::system::error_code ec;
  const asio::ip::address ip = s.address.host.empty()
                                   ? asio::ip::address(asio::ip::address_v4::any())
                                   : asio::ip::make_address(s.address.host);
  const tcp::endpoint endpoint(ip, s.address.port);
  s.acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the previous one succeeded. On failure the acceptor is closed, so start
  // can be called again.
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    return Error::make("web endpoint: cannot listen on " + s.options.listenAddress + ": " +
                       ec.message());
  }
  // The port is read back, so a configured port 0 reports the port actually chosen.
  s.port = s.acceptor.local_endpoint().port();
  // stopped is reset, so a start after stop accepts again.
  s.stopped = false;
  s.accept();
  return {};
}

void WebServer::stop() {
  State& s = *state_;
  s.stopped = true;
  boost::system::error_code ignored;
  s.acceptor.close(ignored);
  // Closing may end a session (and erase it from the map): walk a copy.
  std::vector<std::shared_ptr<SessionBase>> open;
  // lock() skips sessions already being destroyed, and the copies keep the rest alive while they
  // close.
  for (auto& [raw, weak] : s.sessions) {
    if (auto session = weak.lock()) open.push_back(std::move(session));
  }
  for (auto& session : open) session->close();
}

std::uint16_t WebServer::port() const { return state_->port; }

}  // namespace halvern::web
