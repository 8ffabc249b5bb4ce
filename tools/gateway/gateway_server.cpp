/*
 * Runs the agent-facing WebSocket server, optionally over TLS, together with an optional HTTP
 * endpoint for the gateway's own metrics. Accepted connections are dealt round-robin to IoWorker
 * threads, and each Session runs on one worker: it reads and decodes agent messages, checks
 * credentials, hands envelopes to the Forwarder, and writes one reply per message in arrival
 * order. Shutdown runs on the first worker's io_context: the acceptor is closed, the forwarder
 * drains, every session flushes and closes, and then all io_contexts stop, either after the last
 * session ends or after the grace timer fires. wait() joins the threads, and the destructor tears
 * down in an order that keeps late handlers from reaching freed state.
 */
#include "gateway/gateway_server.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/text.h"
#include "decoder/envelope_decoder.h"
#include "gateway/batch_lines.h"
#include "gateway/forward_upstream.h"
#include "gateway/forwarder.h"

namespace halvern::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Replies waiting on one connection, at most; past it the connection is not read until the
// agent has taken some, so an agent that sends without reading cannot grow the gateway.
constexpr std::size_t kMaxPendingReplies = 256;
// A message buffer that grew past this for one large message is given back afterwards.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// Bounds both the TLS handshake (through the TCP stream's expiry) and the WebSocket handshake
// (through the stream's timeout option).
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// A silent connection is pinged after half of this and closed after all of it.
constexpr auto kIdleTimeout = std::chrono::seconds(120);

// Errors land in ec instead of being thrown, so every coroutine checks ec after each await.
auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// For example, statusReply(503, "queue full") yields {"status_code":503,"error":"queue full"}. The
// error is JSON-escaped, and the field is left out when the error is empty.
std::string statusReply(int status, std::string_view error = {}) {
  std::string reply = "{\"status_code\":" + std::to_string(status);
  if (!error.empty()) {
    reply += ",\"error\":";
    appendJsonString(reply, error);
  }
  return reply + "}";
}

// A steady_timer used as a condition on one thread: wait() sleeps until notify() or a stop.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex) {}
  // The expiry is set to the maximum, so only notify() (cancel) or a stopped io_context ends the
  // wait. The resulting error is discarded. A notify() with no wait pending has no effect, which
  // is why callers re-test their condition in a loop around wait().
  asio::awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await timer_.async_wait(redirect(ec));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace

// Lets an IoWorker hold sessions of either stream type, plain or TLS, behind one pointer.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Answers what is pending, then closes with "going away".
  virtual void closeWhenFlushed() = 0;
};

// One I/O thread with its io_context and the sessions that live on it. The session set is
// touched only on that thread.
struct IoWorker {
  std::unordered_set<SessionBase*> sessions;  // outlives ioc: sessions leave it as ioc goes
  // The concurrency hint of 1 matches the single thread that runs this context.
  asio::io_context ioc{1};
  std::thread thread;
};

class GatewayServer::Impl {
 public:
  // The TLS context always exists, but it is loaded with a certificate only by open(), and only
  // when one is configured.
  explicit Impl(GatewayEnv env) : env_(std::move(env)), ssl_(ssl::context::tls_server) {}

  Result<bool> open();
  void start();
  void shutdown();
  void wait();
  void closeAll();
  void sessionGone();

  GatewayEnv env_;
  GatewayMetrics metrics_;
  ssl::context ssl_;
  bool tls_ = false;
  std::vector<std::unique_ptr<IoWorker>> workers_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<tcp::acceptor> metricsAcceptor_;
  std::unique_ptr<Forwarder> forwarder_;
  // Pre-incremented for each accepted connection, so the first connection id is 1.
  std::atomic<std::uint64_t> connectionIds_{0};
  // Counts constructed sessions, including those still in their handshake; sessionGone decrements
  // it.
  std::atomic<std::size_t> liveSessions_{0};
  // Set by closeAll. A session whose handshake finishes after this point is told to close as soon
  // as it has nothing pending.
  std::atomic<bool> closing_{false};
  std::atomic<bool> shutdownRequested_{false};
  bool tearingDown_ = false;  // the destructor runs: sessions going now post nothing
  std::unique_ptr<asio::steady_timer> graceTimer_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
  bool started_ = false;
  // Serializes calls to env_.out and env_.err from all I/O threads, so that lines from different
  // threads never overlap.
  std::mutex outMu_;

  void out(std::string_view line) {
    if (!env_.out) return;
    std::lock_guard lock(outMu_);
    env_.out(line);
  }
  void err(std::string_view line) {
    if (!env_.err) return;
    std::lock_guard lock(outMu_);
    env_.err(line);
  }
  IoWorker& first() { return *workers_.front(); }
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> metricsLoop();
  asio::awaitable<void> serveMetrics(tcp::socket socket);
  void stopThreads();
};

namespace {

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  // Must be constructed on the worker's own thread, because that is the only thread that touches
  // worker.sessions. acceptLoop therefore posts the construction there.
  Session(GatewayServer::Impl& server, IoWorker& worker, Stream stream, std::uint64_t id)
      : server_(server),
        worker_(worker),
        ws_(std::move(stream)),
        id_(id),
        readWake_(worker.ioc.get_executor()),
        writeWake_(worker.ioc.get_executor()) {
    worker_.sessions.insert(this);
    server_.liveSessions_.fetch_add(1, std::memory_order_relaxed);
  }
  // Runs sessionGone last, so the live count drops only after this session has left its worker's
  // set.
  ~Session() override {
    worker_.sessions.erase(this);
    if (accepted_) server_.metrics_.connectionClosed();
    server_.sessionGone();
  }

  asio::awaitable<void> run() {
    // The coroutine holds its own shared pointer, so the session lives at least until run()
    // returns. writeLoop captures its own copy as well.
    auto self = this->shared_from_this();
    error_code ec;
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
      co_await ws_.next_layer().async_handshake(ssl::stream_base::server, redirect(ec));
      if (ec) co_return logClosed("TLS handshake: " + ec.message());
    }
    // From here on, the WebSocket stream's own timeouts govern the connection, so the TCP stream's
    // deadline is cleared.
    beast::get_lowest_layer(ws_).expires_never();
    // Handshake limit, idle limit, and pings sent to an idle peer (true), which gives the
    // ping-at-half behaviour described at kIdleTimeout.
    websocket::stream_base::timeout timeouts{kHandshakeTimeout, kIdleTimeout, true};
    ws_.set_option(timeouts);
    // A message larger than maxMessageBytes makes async_read fail, which ends the connection
    // through the readFailed_ path.
    ws_.read_message_max(server_.env_.options.maxMessageBytes);
    ws_.auto_fragment(false);
    co_await ws_.async_accept(redirect(ec));
    if (ec) co_return logClosed("handshake: " + ec.message());
    accepted_ = true;
    server_.metrics_.connectionOpened();
    // The session is already in the worker's set, so closeAll may have flagged it during the
    // handshake. Calling this again only sets the flag and notifies.
    if (server_.closing_.load()) closeWhenFlushed();
    // The writer starts only after the WebSocket accept, so nothing is written before the
    // handshake completes.
    asio::co_spawn(
        worker_.ioc, [self]() { return self->writeLoop(); }, asio::detached);

    beast::flat_buffer buffer;
    for (;;) {
      // Back-pressure: with 256 replies pending, reading pauses. Each reply written by writeLoop
      // wakes the reader again, and so does the writer finishing.
      while (slots_.size() >= kMaxPendingReplies && !ended_ && !writerDone_) {
        co_await readWake_.wait();
      }
      if (ended_ || writerDone_) break;
      co_await ws_.async_read(buffer, redirect(ec));
      if (ec) {
        logClosed(ec.message());
        readFailed_ = true;
        break;
      }
      handle(buffer);
      buffer.consume(buffer.size());
      // Dropping the buffer frees memory that one large message grew. Smaller buffers are kept for
      // reuse.
      if (buffer.capacity() > kKeptBufferBytes) buffer = beast::flat_buffer();
    }
    // Lets a waiting writer see readFailed_ and stop, or write the replies still due before its
    // close.
    writeWake_.notify();
  }

  void closeWhenFlushed() override {
    closing_ = true;
    writeWake_.notify();
  }

 private:
  // A reply position for one message. ready stays false while the forward is pending. status is
  // kNoStatus only for the auth-success reply, and replies with that status are not counted in the
  // replies metric.
  struct Slot {
    bool ready = false;
    bool closeAfter = false;
    int status = GatewayMetrics::kNoStatus;  // of a status reply
    std::string text;
  };

  // Each message gets exactly one slot: undecodable messages get 400, auth messages get 401 or a
  // success message, and envelopes get either an immediate reply or a slot filled later by the
  // forwarder.
  void handle(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    auto& metrics = server_.metrics_;
    auto msg = wire::decodeMessage(text);
    if (!msg) {
      metrics.messageReceived(MessageType::Invalid, text.size());
      server_.err("connection=" + std::to_string(id_) +
                  " undecodable message: " + msg.error().text() + "\n");
      return push(400, statusReply(400, "undecodable message"));
    }
    if (auto* auth = std::get_if<wire::DecodedAuth>(&*msg)) {
      metrics.messageReceived(MessageType::Auth, text.size());
      const auto& tokens = server_.env_.tokens;
      // With no token set configured, any credentials are accepted.
      if (tokens && !tokens->accepts(auth->userUUID, auth->agentToken)) {
        metrics.authFailed();
        authenticated_ = false;
        if (!server_.env_.options.quiet) {
          server_.out("auth connection=" + std::to_string(id_) + " refused\n");
        }
        // The true flag closes the connection after this reply, with a policy-error close code.
        return push(401, statusReply(401, "invalid credentials"), true);
      }
      authenticated_ = true;
      if (!server_.env_.options.quiet) {
        // The user UUID is half of an agent's credentials: like the agent, the log leaves it out.
        server_.out("auth connection=" + std::to_string(id_) + "\n");
      }
      return push(GatewayMetrics::kNoStatus, R"({"message":"Authentication successful"})");
    }
    auto& env = std::get<wire::DecodedEnvelope>(*msg);
    metrics.messageReceived(MessageType::Metrics, text.size());
    // Metrics sent before a successful auth are refused with 401, but the connection stays open so
    // the agent can still authenticate.
    if (server_.env_.tokens && !authenticated_) {
      metrics.authFailed();
      return push(401, statusReply(401, "not authenticated"));
    }
    const auto& opts = server_.env_.options;
    if (opts.json) {
      server_.out(seriesJsonLines(env.series));
    } else if (!opts.quiet) {
      server_.out(summaryLine(id_, env));
    }
    // Without a forwarder, the envelope is answered at once with the configured status.
    if (!server_.forwarder_) return push(opts.replyStatus, statusReply(opts.replyStatus));
    // Sequence numbers are absolute. For example, with firstSeq_ 7 and three slots pending, this
    // body gets seq 10, which is index 3 once the slot is pushed, and stays findable after earlier
    // slots are written.
    const std::uint64_t seq = firstSeq_ + slots_.size();
    slots_.push_back(Slot{});
    // The callback runs on the forwarder's thread, so the completion is posted to this session's
    // worker. The weak pointer keeps a closed session from being kept alive; if the session is
    // gone, the outcome is dropped.
    std::weak_ptr<Session> weak = this->shared_from_this();
    auto ex = worker_.ioc.get_executor();
    server_.forwarder_->submit(std::move(env.body), [weak, ex, seq](ForwardOutcome outcome) {
      asio::post(ex, [weak, seq, outcome = std::move(outcome)] {
        if (auto self = weak.lock()) self->complete(seq, outcome);
      });
    });
  }

  // Replies made here are ready at once, but they still wait behind any earlier slot whose forward
  // is pending.
  void push(int status, std::string reply, bool closeAfter = false) {
    slots_.push_back(Slot{true, closeAfter, status, std::move(reply)});
    if (closeAfter) ended_ = true;  // nothing after a refused auth is read
    writeWake_.notify();
  }

  void complete(std::uint64_t seq, const ForwardOutcome& outcome) {
    // An outcome for a slot that has already been written is ignored.
    if (seq < firstSeq_) return;
    Slot& slot = slots_[seq - firstSeq_];
    slot.ready = true;
    slot.status = outcome.status;
    slot.text =
        outcome.status == 200 ? statusReply(200) : statusReply(outcome.status, outcome.error);
    if (outcome.status != 200) {
      server_.err("connection=" + std::to_string(id_) + " forward: " + outcome.error + "\n");
    }
    writeWake_.notify();
  }

  // Writes replies strictly in slot order. A ready reply waits until every slot before it is ready
  // too, so agents can match replies to messages by position.
  asio::awaitable<void> writeLoop() {
    error_code ec;
    for (;;) {
      for (;;) {
        // The reader failed, so the peer is gone and no close frame is attempted.
        if (readFailed_) co_return finishWriting();  // the connection is gone
        if (!slots_.empty() && slots_.front().ready) break;
        if (closing_ && slots_.empty()) {
          co_await ws_.async_close(websocket::close_code::going_away, redirect(ec));
          co_return finishWriting();
        }
        co_await writeWake_.wait();
      }
      // Popping before the write and advancing firstSeq_ keeps every pending seq pointing at its
      // own slot. Waking the reader frees one slot of back-pressure.
      Slot slot = std::move(slots_.front());
      slots_.pop_front();
      ++firstSeq_;
      readWake_.notify();
      if (slot.status != GatewayMetrics::kNoStatus) server_.metrics_.replied(slot.status);
      // Every reply goes out as a single text frame; auto_fragment is off.
      ws_.text(true);
      co_await ws_.async_write(asio::buffer(slot.text), redirect(ec));
      if (ec) co_return finishWriting();
      if (slot.closeAfter) {
        co_await ws_.async_close(websocket::close_code::policy_error, redirect(ec));
        co_return finishWriting();
      }
    }
  }

  // Called on every way out of writeLoop, so the reader stops instead of waiting for slots that
  // will never drain.
  void finishWriting() {
    writerDone_ = true;
    readWake_.notify();
  }

  void logClosed(const std::string& reason) {
    if (!server_.env_.options.quiet) {
      server_.out("connection=" + std::to_string(id_) + " closed: " + reason + "\n");
    }
  }

  GatewayServer::Impl& server_;
  IoWorker& worker_;
  websocket::stream<Stream> ws_;
  std::uint64_t id_;
  Signal readWake_;
  Signal writeWake_;
  std::deque<Slot> slots_;  // one per message read and not yet answered, in order
  // The sequence number of slots_.front(); complete() subtracts it to find a slot.
  std::uint64_t firstSeq_ = 0;
  bool accepted_ = false;
  bool authenticated_ = false;
  bool ended_ = false;       // a refused auth: nothing after it is read
  bool readFailed_ = false;  // the peer is gone: nothing can be written either
  bool writerDone_ = false;  // nothing more is written: reading stops too
  bool closing_ = false;     // the gateway stops: close once every pending reply is out
};

}  // namespace

// Any exception from loading the certificate, resolving or binding becomes an Error, so create()
// fails without starting any thread. Both acceptors are bound on the first worker's context.
Result<bool> GatewayServer::Impl::open() {
  const auto& o = env_.options;
  try {
    tls_ = !o.tlsCert.empty();
    if (tls_) {
      ssl_.use_certificate_chain_file(o.tlsCert);
      ssl_.use_private_key_file(o.tlsKey, ssl::context::pem);
    }
    // With threads set to 0, one worker is made per reported hardware thread. If the hardware
    // count is reported as 0, one worker is made.
    unsigned n = o.threads > 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) workers_.push_back(std::make_unique<IoWorker>());
    tcp::resolver resolver(first().ioc);
    auto bind = [&](const HostPort& hp) {
      // Only the first resolved address is bound.
      auto endpoint = resolver.resolve(hp.host, hp.port).begin()->endpoint();
      auto acceptor = std::make_unique<tcp::acceptor>(first().ioc, endpoint);
      acceptor->listen(asio::socket_base::max_listen_connections);
      return acceptor;
    };
    acceptor_ = bind(o.listen);
    if (o.metricsListen) metricsAcceptor_ = bind(*o.metricsListen);
  } catch (const std::exception& e) {
    return Error::make(e.what());
  }
  // A bad upstream authorization or TLS setup fails open() before any Forwarder exists.
  if (o.forward) {
    ForwardSettings fs;
    fs.target = *o.forward;
    fs.queueSize = o.queueSize;
    fs.queueBytes = o.queueBytes;
    fs.workers = o.forwardWorkers;
    fs.forwardTimeout = o.forwardTimeout;
    fs.retryBase = o.retryBase;
    fs.retryCap = o.retryCap;
    fs.headers = o.forwardHeaders;
    auto authorization = forwardAuthorization(o);
    if (!authorization) return authorization.error();
    fs.authorization = std::move(*authorization);
    if (fs.target.tls) {
      auto tls = forwardTlsContext(o.forwardCaFile);
      if (!tls) return tls.error();
      fs.tls = std::move(*tls);
    }
    forwarder_ = std::make_unique<Forwarder>(std::move(fs), metrics_,
                                             env_.random ? env_.random : systemRandomUnit());
  }
  return true;
}

// Runs on the first worker but accepts each socket onto the next worker's context, round-robin.
// With three workers, connections go to workers 0, 1, 2, 0 and so on.
asio::awaitable<void> GatewayServer::Impl::acceptLoop() {
  std::size_t next = 0;
  asio::steady_timer pause(first().ioc);
  for (;;) {
    IoWorker& worker = *workers_[next++ % workers_.size()];
    error_code ec;
    tcp::socket socket = co_await acceptor_->async_accept(worker.ioc, redirect(ec));
    // Closing the acceptor during shutdown aborts the pending accept and ends the loop.
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory: wait a little instead of spinning on the error.
      err("accept: " + ec.message() + "\n");
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(redirect(ec));
      continue;
    }
    // The error is ignored here, so a socket that refuses the option is still served.
    socket.set_option(tcp::no_delay(true), ec);
    const std::uint64_t id = ++connectionIds_;
    beast::tcp_stream stream(std::move(socket));
    // The session is built on its worker's thread, which is the only thread allowed to touch that
    // worker's session set.
    asio::post(worker.ioc, [this, &worker, id, stream = std::move(stream)]() mutable {
      if (tls_) {
        using Tls = ssl::stream<beast::tcp_stream>;
        auto s = std::make_shared<Session<Tls>>(*this, worker, Tls(std::move(stream), ssl_), id);
        asio::co_spawn(
            worker.ioc, [s] { return s->run(); }, asio::detached);
      } else {
        auto s = std::make_shared<Session<beast::tcp_stream>>(*this, worker, std::move(stream), id);
        asio::co_spawn(
            worker.ioc, [s] { return s->run(); }, asio::detached);
      }
    });
  }
}

asio::awaitable<void> GatewayServer::Impl::metricsLoop() {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await metricsAcceptor_->async_accept(redirect(ec));
    // Other accept errors are skipped and the loop accepts again.
    if (ec == asio::error::operation_aborted || !metricsAcceptor_->is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(first().ioc, serveMetrics(std::move(socket)), asio::detached);
  }
}

// Serves keep-alive requests until an error, a 30-second silence, or a non-keep-alive request.
// Paths other than /metrics get 404, methods other than GET and HEAD get 405, and HEAD gets
// headers but no body.
asio::awaitable<void> GatewayServer::Impl::serveMetrics(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  error_code ec;
  for (;;) {
    stream.expires_after(std::chrono::seconds(30));
    http::request<http::empty_body> req;
    co_await http::async_read(stream, buffer, req, redirect(ec));
    if (ec) break;
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (req.target() != "/metrics") {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "not found: try /metrics\n";
    } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res.result(http::status::method_not_allowed);
    } else {
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      if (req.method() == http::verb::get) res.body() = renderPrometheusText(metrics_.families());
    }
    res.prepare_payload();
    co_await http::async_write(stream, res, redirect(ec));
    if (ec || !res.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

// The loops are spawned before any thread runs. Each work guard keeps its context running while
// idle, so a worker thread ends only through stopThreads.
void GatewayServer::Impl::start() {
  started_ = true;
  if (forwarder_) forwarder_->start();
  asio::co_spawn(first().ioc, acceptLoop(), asio::detached);
  if (metricsAcceptor_) asio::co_spawn(first().ioc, metricsLoop(), asio::detached);
  for (auto& w : workers_) {
    IoWorker& worker = *w;
    worker.thread = std::thread([&worker] {
      auto guard = asio::make_work_guard(worker.ioc);
      worker.ioc.run();
    });
  }
}

// Only the first call acts. The rest runs on the first worker, where the acceptor lives. drain's
// callback arrives on the forwarder's thread, so closeAll is posted back to the first worker.
void GatewayServer::Impl::shutdown() {
  if (shutdownRequested_.exchange(true)) return;
  asio::post(first().ioc, [this] {
    error_code ignored;
    acceptor_->close(ignored);
    if (forwarder_) {
      forwarder_->drain(env_.options.drainTimeout,
                        [this] { asio::post(first().ioc, [this] { closeAll(); }); });
    } else {
      closeAll();
    }
  });
}

// The grace timer caps how long sessions may take to flush. Each worker is asked to close its
// sessions on its own thread, and with no live session the threads stop immediately.
void GatewayServer::Impl::closeAll() {
  closing_ = true;
  graceTimer_ = std::make_unique<asio::steady_timer>(first().ioc, env_.closeGrace);
  graceTimer_->async_wait([this](error_code) { stopThreads(); });
  for (auto& w : workers_) {
    asio::post(w->ioc, [&worker = *w] {
      for (SessionBase* s : worker.sessions) s->closeWhenFlushed();
    });
  }
  if (liveSessions_.load() == 0) stopThreads();
}

void GatewayServer::Impl::sessionGone() {
  if (tearingDown_) return;
  // The last session to go after closeAll stops the threads without waiting for the grace timer.
  if (liveSessions_.fetch_sub(1) == 1 && closing_.load()) {
    asio::post(first().ioc, [this] { stopThreads(); });
  }
}

// Stopping each context abandons its pending handlers. Setting done_ under the mutex releases
// wait().
void GatewayServer::Impl::stopThreads() {
  if (metricsAcceptor_) {
    error_code ignored;
    metricsAcceptor_->close(ignored);
  }
  for (auto& w : workers_) w->ioc.stop();
  std::lock_guard lock(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

// Blocks until stopThreads has run, then joins every worker thread.
void GatewayServer::Impl::wait() {
  {
    std::unique_lock lock(doneMu_);
    doneCv_.wait(lock, [this] { return done_; });
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

// On failure, the Impl is destroyed before start(), so its destructor has no threads to stop.
Result<std::unique_ptr<GatewayServer>> GatewayServer::create(GatewayEnv env) {
  auto impl = std::make_unique<Impl>(std::move(env));
  if (auto r = impl->open(); !r) return r.error();
  return std::unique_ptr<GatewayServer>(new GatewayServer(std::move(impl)));
}

GatewayServer::GatewayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GatewayServer::~GatewayServer() {
  if (impl_->started_) {
    impl_->shutdown();
    impl_->wait();
  }
  // Sessions still held by pending handlers go with the io_contexts, while the server they
  // point to is whole; the forwarder's thread ends first so no outcome is posted meanwhile.
  impl_->forwarder_.reset();
  // Set before the workers are cleared: destroying each io_context destroys the sessions its
  // handlers still hold, and their sessionGone must post nothing.
  impl_->tearingDown_ = true;
  impl_->acceptor_.reset();
  impl_->metricsAcceptor_.reset();
  impl_->graceTimer_.reset();
  impl_->workers_.clear();
}

// The port actually bound, which is the one the system chose when the configured port is 0.
std::uint16_t GatewayServer::port() const { return impl_->acceptor_->local_endpoint().port(); }

std::optional<std::uint16_t> GatewayServer::metricsPort() const {
  if (!impl_->metricsAcceptor_) return std::nullopt;
  return impl_->metricsAcceptor_->local_endpoint().port();
}

std::string GatewayServer::describe() const {
  const auto& o = impl_->env_.options;
  std::string text = std::string("listening on ") + (impl_->tls_ ? "wss://" : "ws://") +
                     o.listen.host + ":" + std::to_string(port());
  if (o.forward) text += " forwarding to " + o.forwardUrl;
  if (auto mp = metricsPort())
    text += " metrics on http://" + o.metricsListen->host + ":" + std::to_string(*mp) + "/metrics";
  return text;
}

const GatewayMetrics& GatewayServer::metrics() const { return impl_->metrics_; }

void GatewayServer::start() { impl_->start(); }
void GatewayServer::shutdown() { impl_->shutdown(); }
void GatewayServer::wait() { impl_->wait(); }

}  // namespace halvern::gateway
