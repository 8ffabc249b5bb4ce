/*
 * Forwards remote-write bodies to one receiver through a bounded FIFO queue. The queue is served
 * by worker coroutines that all run on one strand, driven by a single thread. submit posts each
 * body onto the strand, and enqueue admits or refuses it, waking one idle worker. A worker pops a
 * body and tries it with its own keep-alive HttpClient, with jittered back-off between tries,
 * until success, a non-retryable status or the body's deadline; the body's done callback is run at
 * most once. An expiry timer answers bodies that wait in the queue past their deadline. drain
 * stops admission and waits until no work is left, calling abandon if its timeout fires first, and
 * runs its callback once every worker coroutine has exited.
 */
#include "gateway/forwarder.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>

namespace halvern::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Limits how much of a receiver's reply body is copied into an error message.
constexpr std::size_t kErrorTextLimit = 256;
constexpr const char* kShuttingDown = "gateway is shutting down";
// Replies larger than this fail the read, which counts as a network error and closes the
// connection.
constexpr std::size_t kResponseBodyLimit = 64 * 1024;

std::string cut(std::string text) {
  if (text.size() > kErrorTextLimit) text.resize(kErrorTextLimit);
  return text;
}

auto redirect(boost::system::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

struct Attempt {
  int status = GatewayMetrics::kNoStatus;  // the receiver's HTTP status; none on a network error
  std::string error;
};

// The Host header: the port only when it is not the scheme's own.
std::string hostHeader(const HttpTarget& t) {
  // A host containing ':' is taken to be an IPv6 literal and bracketed. For example, host ::1 with
  // port 8443 over TLS gives [::1]:8443, while port 443 over TLS leaves just [::1].
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (t.port != (t.tls ? "443" : "80")) host += ":" + t.port;
  return host;
}

// The first certificate the receiver's chain failed on and why, for the log.
struct VerifyFailure {
  std::string reason;
  std::string subject;
};

// One keep-alive HTTP/1.1 connection to the receiver, over TLS for an https:// target.
class HttpClient {
 public:
  // Holds a reference to the settings rather than a copy, so the settings must outlive the client;
  // in this file they live in the Forwarder's own member.
  HttpClient(asio::any_io_executor ex, const ForwardSettings& settings)
      : ex_(std::move(ex)),
        settings_(settings),
        hostHeader_(hostHeader(settings.target)),
        resolver_(ex_) {}

  asio::awaitable<Attempt> post(const std::string& body, Clock::time_point deadline) {
    // A kept-alive connection the receiver has meanwhile closed fails without an answer; that
    // is no failure of the receiver, so the body goes again at once on a new connection.
    for (int round = 0; round < 2; ++round) {
      const bool reused = open_;
      Attempt a = co_await postOnce(body, deadline);
      // A retry on a fresh connection happens only when a reused connection failed with no status
      // and the client was not cancelled. fail() then closes the connection, so the second round
      // is never counted as reused.
      if (!(reused && a.status == GatewayMetrics::kNoStatus && !cancelled_)) co_return a;
    }
    co_return Attempt{GatewayMetrics::kNoStatus, "connection lost"};
  }

  void cancel() {
    cancelled_ = true;
    close();
  }

 private:
  using TlsStream = ssl::stream<beast::tcp_stream>;

  // Closes the socket only: a coroutine may still wait on the stream, which stays until the
  // next connection replaces it.
  void close() {
    boost::system::error_code ignored;
    // Either the plain stream or the TLS stream's TCP layer may exist, so both are checked for
    // null.
    for (beast::tcp_stream* s : {plain_.get(), tls_ ? &tls_->next_layer() : nullptr}) {
      if (s == nullptr) continue;
      s->socket().shutdown(tcp::socket::shutdown_both, ignored);
      s->close();
    }
    open_ = false;
    // Bytes left from the old connection must not be parsed as the start of the next reply.
    buffer_.clear();
  }

  // Deadlines and connects apply to the TCP layer, which sits under TLS when TLS is in use.
  beast::tcp_stream& lowest() { return tls_ ? tls_->next_layer() : *plain_; }

  // Server name and name check before the handshake: the DNS name or the IP address of the URL.
  void prepareTls() {
    verifyFailure_ = {};
    SSL* handle = tls_->native_handle();
    boost::system::error_code notAddress;
    // A host that does not parse as an IP address is treated as a DNS name. It gets SNI and a
    // hostname check, while an address literal gets an IP check instead.
    asio::ip::make_address(settings_.target.host, notAddress);
    if (notAddress) {
      SSL_set_tlsext_host_name(handle, settings_.target.host.c_str());
      SSL_set1_host(handle, settings_.target.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), settings_.target.host.c_str());
    }
    tls_->set_verify_callback([this](bool preverified, ssl::verify_context& ctx) {
      // Only the first failing certificate is recorded. The callback returns OpenSSL's own verdict
      // unchanged, so it only adds detail to the log and never changes the outcome.
      if (!preverified && verifyFailure_.reason.empty()) {
        X509_STORE_CTX* store = ctx.native_handle();
        verifyFailure_.reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
        if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
          char subject[256];
          X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
          verifyFailure_.subject = subject;
        }
      }
      return preverified;
    });
  }

  asio::awaitable<Attempt> postOnce(const std::string& body, Clock::time_point deadline) {
    boost::system::error_code ec;
    const HttpTarget& target = settings_.target;
    if (!open_) {
      auto endpoints = co_await resolver_.async_resolve(target.host, target.port, redirect(ec));
      if (ec) co_return fail("resolve " + target.host + ": " + ec.message());
      // The streams are replaced only here, once close() has left them unused, so any coroutine
      // still waiting on the old stream holds a valid object until this point.
      plain_.reset();
      tls_.reset();
      if (target.tls) {
        tls_ = std::make_unique<TlsStream>(ex_, *settings_.tls);
        prepareTls();
      } else {
        plain_ = std::make_unique<beast::tcp_stream>(ex_);
      }
      // The body's absolute deadline bounds connect and handshake. It is set again before the
      // exchange, so the whole attempt ends by the same moment.
      lowest().expires_at(deadline);
      co_await lowest().async_connect(endpoints, redirect(ec));
      if (ec) co_return fail("connect: " + ec.message());
      if (tls_) {
        co_await tls_->async_handshake(ssl::stream_base::client, redirect(ec));
        if (ec) {
          std::string why = ec.message();
          if (!verifyFailure_.reason.empty()) {
            why = "certificate verify failed: " + verifyFailure_.reason + " (subject " +
                  verifyFailure_.subject + ")";
          }
          co_return fail("TLS handshake with " + target.host + ":" + target.port + ": " + why);
        }
      }
      open_ = true;
    }
    lowest().expires_at(deadline);
    if (tls_) co_return co_await exchange(*tls_, body);
    co_return co_await exchange(*plain_, body);
  }

  template <class Stream>
  asio::awaitable<Attempt> exchange(Stream& stream, const std::string& body) {
    boost::system::error_code ec;
    // The version argument 11 means HTTP/1.1. The span body points into the caller's string, which
    // stays alive while this coroutine runs.
    http::request<http::span_body<const char>> req{http::verb::post, settings_.target.path, 11};
    req.set(http::field::host, hostHeader_);
    req.set(http::field::content_type, "application/x-protobuf");
    req.set(http::field::content_encoding, "snappy");
    req.set("X-Prometheus-Remote-Write-Version", "0.1.0");
    req.set(http::field::user_agent, "halvern-local-gateway");
    // Extra configured headers are set after the fixed ones, so a header with the same name
    // replaces the fixed value.
    for (const HeaderField& h : settings_.headers) req.set(h.name, h.value);
    if (!settings_.authorization.empty()) {
      req.set(http::field::authorization, settings_.authorization.reveal());
    }
    req.keep_alive(true);
    req.body() = {body.data(), body.size()};
    req.prepare_payload();
    co_await http::async_write(stream, req, redirect(ec));
    if (ec) co_return fail("send: " + ec.message());
    http::response_parser<http::string_body> parser;
    parser.body_limit(kResponseBodyLimit);
    co_await http::async_read(stream, buffer_, parser, redirect(ec));
    if (ec) co_return fail("read reply: " + ec.message());
    auto& res = parser.get();
    // If the receiver will not keep the connection, it is closed now so the next post reconnects
    // instead of failing on a dead socket.
    if (!res.keep_alive()) close();
    Attempt a{static_cast<int>(res.result_int()), {}};
    // Any status outside 2xx becomes an error that includes the reply body, cut to 256 bytes.
    if (a.status / 100 != 2) a.error = cut("HTTP " + std::to_string(a.status) + ": " + res.body());
    co_return a;
  }

  Attempt fail(std::string error) {
    close();
    // After cancel(), every failure reads "cancelled", so shutdown does not log misleading network
    // errors.
    return Attempt{GatewayMetrics::kNoStatus, cancelled_ ? "cancelled" : std::move(error)};
  }

  asio::any_io_executor ex_;
  const ForwardSettings& settings_;
  std::string hostHeader_;
  tcp::resolver resolver_;
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<TlsStream> tls_;
  VerifyFailure verifyFailure_;
  beast::flat_buffer buffer_;
  bool open_ = false;
  bool cancelled_ = false;
};

}  // namespace

// Maps the receiver's status to the status given to the agent. 2xx becomes 200. Retryable statuses
// become 503. Listed statuses caused by the gateway's own setup become 502. Other 4xx statuses
// pass through, so 400 stays 400, and anything else, such as 302, becomes 502.
int outcomeStatusFor(int receiverStatus) {
  if (receiverStatus / 100 == 2) return 200;
  if (retryableStatus(receiverStatus)) return 503;
  switch (receiverStatus) {
    case 401:  // the receiver refused the gateway's credentials, not the agent's
    case 403:
    case 404:  // --forward names the wrong path or method
    case 405:
    case 407:
    case 411:  // the gateway's headers
    case 415:
    case 426:
      return 502;
    default:
      return receiverStatus / 100 == 4 ? receiverStatus : 502;
  }
}

// Rate limiting, server errors and failures with no HTTP status are the cases worth retrying.
bool retryableStatus(int receiverStatus) {
  return receiverStatus == 429 || receiverStatus / 100 == 5 ||
         receiverStatus == GatewayMetrics::kNoStatus;
}

struct Forwarder::Worker {
  Worker(const asio::any_io_executor& ex, const ForwardSettings& settings)
      : client(ex, settings), wake(ex), backoff(ex) {}
  HttpClient client;
  asio::steady_timer wake;     // an idle worker sleeps on it until a body arrives
  asio::steady_timer backoff;  // the wait between attempts
  // Set only while the worker waits on wake; enqueue uses it to pick one worker to wake.
  bool idle = false;
};

// The concurrency hint of 1 matches the single thread that runs ioc_. All queue and flag state is
// touched only on strand_.
Forwarder::Forwarder(ForwardSettings settings, GatewayMetrics& metrics, RandomUnit random)
    : settings_(std::move(settings)),
      metrics_(metrics),
      random_(std::move(random)),
      ioc_(1),
      strand_(asio::make_strand(ioc_)),
      expiry_(strand_),
      drainTimer_(strand_) {}

// Stopping the context and then joining means no handler or coroutine runs after destruction
// begins.
Forwarder::~Forwarder() {
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

void Forwarder::start() {
  for (unsigned i = 0; i < settings_.workers; ++i) {
    // Every worker is created before any coroutine starts, and the thread starts last, so no
    // coroutine can run while workers_ is still growing.
    workers_.push_back(std::make_unique<Worker>(strand_, settings_));
  }
  for (auto& w : workers_) {
    Worker& worker = *w;
    ++runningWorkers_;
    asio::co_spawn(
        strand_,
        [this, &worker]() -> asio::awaitable<void> {
          for (;;) {
            // The wake timer is set to never expire, so only a cancel from enqueue or
            // maybeFinishDrain resumes the worker, and then it checks the queue again.
            while (queue_.empty() && !stopping_) {
              worker.idle = true;
              worker.wake.expires_at(Clock::time_point::max());
              boost::system::error_code ec;
              co_await worker.wake.async_wait(redirect(ec));
              worker.idle = false;
            }
            // The wait loop ends with an empty queue only when stopping_ is set, so the worker
            // exits.
            if (queue_.empty()) break;
            Item item = popFront();
            // busyWorkers_ keeps drain from finishing while a body is taken off the queue but not
            // yet answered.
            ++busyWorkers_;
            // Why the receiver could not be reached: an attempt cut short by the deadline says
            // only that, so the one before it, if any, gives the reason.
            std::string reason;
            for (unsigned retry = 0;; ++retry) {
              if (abandoned_) {
                answer(item, {503, kShuttingDown});
                break;
              }
              if (Clock::now() >= item.deadline) {
                answer(item, {503, "remote-write receiver unavailable: " +
                                       (reason.empty() ? "no attempt in time" : reason)});
                break;
              }
              Attempt a = co_await worker.client.post(item.body, item.deadline);
              if (a.status / 100 == 2) {
                metrics_.forwarded();
                answer(item, {200, {}});
                break;
              }
              if (abandoned_) {
                answer(item, {503, kShuttingDown});
                break;
              }
              metrics_.forwardFailed(a.status);
              // A later error replaces the reason only while the deadline has not passed. For
              // example, a connection refusal followed by an attempt cut off at the deadline keeps
              // the refusal as the reason.
              if (reason.empty() || Clock::now() < item.deadline) reason = a.error;
              if (!retryableStatus(a.status)) {
                answer(item, {outcomeStatusFor(a.status), "remote-write receiver: " + a.error});
                break;
              }
              auto delay = backoffDelay(retry, settings_.retryBase, settings_.retryCap, random_());
              // If the wait would reach or pass the deadline, the body is answered now instead of
              // sleeping only to time out.
              if (Clock::now() + delay >= item.deadline) {
                answer(item, {503, "remote-write receiver unavailable: " + reason});
                break;
              }
              worker.backoff.expires_after(delay);
              boost::system::error_code ec;
              // abandon() cancels this timer; the loop then resumes early and answers the body as
              // shutting down.
              co_await worker.backoff.async_wait(redirect(ec));
            }
            --busyWorkers_;
            maybeFinishDrain();
          }
          --runningWorkers_;
          maybeFinishDrain();
        },
        asio::detached);
  }
  thread_ = std::thread([this] { ioc_.run(); });
}

void Forwarder::submit(std::string body, Done done) {
  // The deadline is taken at submit time, so time spent in the queue counts against the same
  // budget as the attempts.
  Item item{std::move(body), std::move(done), Clock::now() + settings_.forwardTimeout};
  // submit may be called from any thread; posting to the strand serialises every access to the
  // queue.
  asio::post(strand_, [this, item = std::move(item)]() mutable { enqueue(std::move(item)); });
}

void Forwarder::enqueue(Item item) {
  if (draining_) return answer(item, {503, kShuttingDown});
  // Both limits apply. For example, with queueBytes 1000 and 900 bytes already queued, a 200-byte
  // body is refused even when the count limit has room.
  if (queue_.size() >= settings_.queueSize ||
      queuedBytes_ + item.body.size() > settings_.queueBytes) {
    return answer(item, {503, "forward queue full"});
  }
  queuedBytes_ += item.body.size();
  queue_.push_back(std::move(item));
  metrics_.setQueueDepth(queue_.size());
  // At most one idle worker is woken per body, and its idle flag is cleared here so the next body
  // wakes a different one.
  for (auto& w : workers_) {
    if (w->idle) {
      w->idle = false;
      w->wake.cancel();
      break;
    }
  }
  armExpiry();
}

Forwarder::Item Forwarder::popFront() {
  Item item = std::move(queue_.front());
  queue_.pop_front();
  // Keeps the byte total and the depth metric in step with each removal.
  queuedBytes_ -= item.body.size();
  metrics_.setQueueDepth(queue_.size());
  return item;
}

void Forwarder::answer(Item& item, ForwardOutcome outcome) {
  // The callback is swapped out for nullptr, so a body can be answered at most once.
  if (auto done = std::exchange(item.done, nullptr)) done(std::move(outcome));
}

// Bodies that waited in the queue for their whole budget are answered as soon as it ends, not
// when a worker gets to them: the agents' own reply deadlines are not much longer.
void Forwarder::armExpiry() {
  // Only one timer runs, set for the front body's deadline; each firing re-arms it for the new
  // front.
  if (expiryArmed_ || queue_.empty()) return;
  expiryArmed_ = true;
  expiry_.expires_at(queue_.front().deadline);
  // The handler also runs when the timer is cancelled. It still expires whatever is due and
  // re-arms unless the queue is empty.
  expiry_.async_wait([this](boost::system::error_code) {
    expiryArmed_ = false;
    expireQueued();
    armExpiry();
  });
}

void Forwarder::expireQueued() {
  const auto now = Clock::now();
  // Stops at the first body still inside its deadline, even if a later one has already expired.
  while (!queue_.empty() && queue_.front().deadline <= now) {
    Item item = popFront();
    answer(item, {503, "remote-write receiver unavailable: queued too long"});
  }
  maybeFinishDrain();
}

void Forwarder::drain(Millis timeout, std::function<void()> finished) {
  asio::post(strand_, [this, timeout, finished = std::move(finished)]() mutable {
    // From here on enqueue refuses new bodies; queued and in-flight bodies are still worked on
    // until the timeout.
    draining_ = true;
    drained_ = std::move(finished);
    drainTimer_.expires_after(timeout);
    drainTimer_.async_wait([this](boost::system::error_code ec) {
      // A cancelled timer, which happens when the drain finishes first, delivers an error code and
      // so does not abandon.
      if (!ec) abandon();
    });
    maybeFinishDrain();
  });
}

void Forwarder::abandon() {
  // Answers everything still queued at once, and closes every client to abort requests in flight.
  // Each worker then sees abandoned_ and answers its own body.
  abandoned_ = true;
  while (!queue_.empty()) {
    Item item = popFront();
    answer(item, {503, kShuttingDown});
  }
  for (auto& w : workers_) {
    w->client.cancel();
    w->backoff.cancel();
  }
  maybeFinishDrain();
}

void Forwarder::maybeFinishDrain() {
  // The drain is complete only when it was asked for, the queue is empty and no worker holds a
  // body.
  if (!draining_ || !queue_.empty() || busyWorkers_ > 0) return;
  if (!stopping_) {
    // Done once: it stops the drain and expiry timers and wakes every idle worker, so each worker
    // sees stopping_ and exits.
    stopping_ = true;
    drainTimer_.cancel();
    expiry_.cancel();
    for (auto& w : workers_) w->wake.cancel();
  }
  if (runningWorkers_ == 0) {
    // Runs after the last worker coroutine has exited, and at most once because of the exchange.
    if (auto done = std::exchange(drained_, nullptr)) done();
  }
}

}  // namespace halvern::gateway
