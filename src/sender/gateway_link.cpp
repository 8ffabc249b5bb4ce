/*
 * Drives one gateway connection through idle, a timed wait, dialing, authenticating and up, all
 * held in the variant state_. ensure queues callers in waiters_ and starts a dial only if none
 * runs. The dial's callback leads to dialed, which writes the auth message, and that write's
 * completion leads to authWritten. Each path out ends in finishDial, which gives every queued
 * caller the same Outcome. Transport callbacks hold alive_ weakly, and read callbacks also carry
 * the connection's id, so none act for a destroyed link or a replaced connection.
 */
#include "sender/gateway_link.h"

#include <utility>

#include "sender/gateway_url.h"
#include "sender/send_failure.h"
#include "wire/wire_format.h"

namespace halvern {

namespace {

Error connectFailure(const Error& cause) {
  return Error::embed("failed to connect to WebSocket gateway", cause);
}

}  // namespace

// The URL is parsed once here, and a parse error stays in url_ for every later dial; an empty
// random is replaced by systemRandomUnit.
GatewayLink::GatewayLink(const std::string& url, std::shared_ptr<const AuthData> auth, Logger& log,
                         std::unique_ptr<GatewayDialer> dialer, Clock& clock, AgentStats& stats,
                         RandomUnit random, Duration reconnectJitter, Handlers handlers)
    : url_(parseGatewayUrl(url)),
      shownUrl_(redactedUrl(url)),
      auth_(std::move(auth)),
      log_(log),
      dialer_(std::move(dialer)),
      clock_(clock),
      stats_(stats),
      random_(random ? std::move(random) : systemRandomUnit()),
      reconnectJitter_(reconnectJitter),
      handlers_(std::move(handlers)) {}

GatewayLink::~GatewayLink() { closeConnection(); }

// A wait whose time has passed no longer counts, though state_ stays WaitingUntil until ensure
// replaces it.
bool GatewayLink::waiting() const {
  const auto* w = std::get_if<WaitingUntil>(&state_);
  return w != nullptr && clock_.now() < w->t;
}

std::uint64_t GatewayLink::id() const {
  const auto* u = std::get_if<Up>(&state_);
  return u != nullptr ? u->id : 0;
}

// Order matters: an up link answers at once, and an unexpired wait answers at once with waiting
// set; otherwise the caller is queued before any dial starts, so even a failure reported
// synchronously below reaches it.
void GatewayLink::ensure(Then then) {
  if (up()) {
    then({});
    return;
  }
  if (waiting()) {
    then({Error::make("waiting before reconnecting"), {}, true});
    return;
  }
  waiters_.push_back(std::move(then));
  if (dialing()) return;
  log_.info("Connecting to WebSocket gateway", {{"endpoint", shownUrl_}});
  // A malformed URL fails at once with no jitter wait before the next attempt.
  if (!url_) {
    state_ = Idle{};
    finishDial({connectFailure(url_.error()), {}});
    return;
  }
  state_ = Dialing{dialer_->dial(*url_, [this, alive = std::weak_ptr<char>(alive_)](
                                            Result<std::shared_ptr<GatewayConnection>> result) {
    if (!alive.expired()) dialed(std::move(result));
  })};
}

void GatewayLink::dialed(Result<std::shared_ptr<GatewayConnection>> result) {
  // A failed dial counts as a Connect failure and starts a random wait, so the waiters get
  // connectError with waiting still false.
  if (!result) {
    stats_.failed(SendFailure::Connect);
    idleFor(jitter());
    finishDial({connectFailure(result.error()), {}});
    return;
  }
  std::shared_ptr<GatewayConnection> conn = std::move(*result);
  log_.info("Successfully connected to WebSocket gateway");
  // Without auth data the new connection is closed at once, and the waiters get an authError with
  // no wait before the next dial.
  if (!auth_) {
    conn->close();
    state_ = Idle{};
    finishDial({{}, Error::make("authentication data not provided")});
    return;
  }
  log_.info("Authenticating with WebSocket gateway");
  state_ = Authenticating{conn};
  // Held in authText_ and captured by the write callback, so the text stays valid for the whole
  // write.
  authText_ = std::make_shared<std::string>(
      wire::buildAuthMessage(auth_->UserUUID.reveal(), auth_->AgentToken.reveal()));
  conn->write(*authText_, [this, alive = std::weak_ptr<char>(alive_), conn,
                           text = authText_](const Error& err) {
    if (!alive.expired()) authWritten(conn, err);
  });
}

void GatewayLink::authWritten(const std::shared_ptr<GatewayConnection>& conn, const Error& err) {
  const auto* authenticating = std::get_if<Authenticating>(&state_);
  if (authenticating == nullptr || authenticating->conn != conn) return;  // closed meanwhile
  if (err) {
    conn->close();
    state_ = Idle{};
    finishDial({{}, Error::embed("failed to send authentication message", err)});
    return;
  }
  log_.info("Authentication message sent to gateway",
            {{"user_uuid", auth_->UserUUID}, {"token", auth_->AgentToken}});
  // Pre-increment makes the first connection 1, so 0 from id() means none is up.
  const std::uint64_t id = ++seq_;
  state_ = Up{conn, id};
  // fetch_add returns the prior count, so the first connection leaves reconnects alone and each
  // later one adds one.
  if (stats_.connections.fetch_add(1) > 0) stats_.reconnects.fetch_add(1);
  stats_.connected.store(true);
  startReading(conn, id);
  handlers_.up();
  finishDial({});
}

void GatewayLink::startReading(const std::shared_ptr<GatewayConnection>& conn, std::uint64_t id) {
  conn->startReading(
      [this, alive = std::weak_ptr<char>(alive_), id](std::string_view message) {
        // The id check drops messages of a connection no longer up, including after close, when
        // id() is 0.
        if (!alive.expired() && this->id() == id) handlers_.reply(message);
      },
      [this, alive = std::weak_ptr<char>(alive_), id](const ConnectionEnd& end) {
        if (alive.expired() || this->id() != id) return;  // a connection already replaced
        if (end.cause == ConnectionEnd::Cause::ClosedByUs) return;
        handlers_.ended(end);
      });
}

void GatewayLink::finishDial(const Outcome& outcome) {
  // Waiters are moved out before any is called, so one that calls ensure again joins a fresh list
  // for a new dial.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& then : waiters) then(outcome);
}

void GatewayLink::write(std::string_view text, GatewayConnection::WriteDone done) {
  // std::get throws std::bad_variant_access unless the link is up, so callers check up() first.
  std::get<Up>(state_).conn->write(text, std::move(done));
}

void GatewayLink::close(Duration wait) {
  closeConnection();
  waiters_.clear();
  stats_.connected.store(false);
  idleFor(wait);
}

void GatewayLink::closeConnection() {
  if (auto* u = std::get_if<Up>(&state_)) u->conn->close();
  if (auto* a = std::get_if<Authenticating>(&state_)) a->conn->close();
}

// A 3s wait at time T makes waiting() true until T+3s; zero or a negative wait goes straight to
// Idle.
void GatewayLink::idleFor(Duration wait) {
  if (wait > Duration::zero()) {
    state_ = WaitingUntil{clock_.now() + wait};
  } else {
    state_ = Idle{};
  }
}

Duration GatewayLink::jitter() {
  if (reconnectJitter_ <= Duration::zero()) return Duration::zero();
  return jitterDelay(reconnectJitter_, random_());
}

}  // namespace halvern
