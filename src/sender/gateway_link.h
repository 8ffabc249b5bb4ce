// The sender's connection to the gateway and its phase: idle, waiting until a time before the
// next dial, dialing, authenticating (the AuthMessage being written) or up. Every connection
// opens with the AuthMessage, whichever path asked for it; callers that ask while a dial runs
// share its outcome. Lives on the loop, owned by the sender's core; it logs the connection's
// own steps and counts connections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/agent_stats.h"
#include "common/clock.h"
#include "common/duration.h"
#include "common/logger.h"
#include "common/schedule.h"
#include "config/auth.h"
#include "sender/gateway_connection.h"

namespace halvern {

class GatewayLink {
 public:
  // What a dial (with its AuthMessage) came to.
  struct Outcome {
    Error connectError;    // the dial failed, or the link waits before dialing again
    Error authError;       // the AuthMessage could not be written; the connection is closed again
    bool waiting = false;  // `connectError` is the link's deliberate wait, not a failure
  };
  using Then = std::function<void(const Outcome&)>;
  // Events of the connection that is up (never of one closed or replaced since).
  struct Handlers {
    std::function<void()> up;  // the AuthMessage was written: its answer comes first
    std::function<void(std::string_view)> reply;
    std::function<void(const ConnectionEnd&)> ended;  // ended by the peer or the network
  };

  GatewayLink(const std::string& url, std::shared_ptr<const AuthData> auth, Logger& log,
              std::unique_ptr<GatewayDialer> dialer, Clock& clock, AgentStats& stats,
              RandomUnit random, Duration reconnectJitter, Handlers handlers);
  ~GatewayLink();
  GatewayLink(const GatewayLink&) = delete;
  GatewayLink& operator=(const GatewayLink&) = delete;

  // Calls `then` at once when up (or while it must wait before dialing), else when the dial
  // under way (started now if none runs) has ended.
  void ensure(Then then);
  bool up() const { return std::holds_alternative<Up>(state_); }
  bool dialing() const {
    return std::holds_alternative<Dialing>(state_) ||
           std::holds_alternative<Authenticating>(state_);
  }
  // Whether a dial would wait now.
  bool waiting() const;
  // The number of the connection that is up (0 when none).
  std::uint64_t id() const;

  // Writes one message on the connection that is up.
  void write(std::string_view text, GatewayConnection::WriteDone done);

  // Closes the connection (if any), or abandons the dial under way; the next dial waits `wait`.
  // Dial waiters are not called.
  void close(Duration wait = Duration::zero());
  // A random wait below the reconnect jitter: agents that lost the same gateway come back
  // spread out.
  Duration jitter();

 private:
  struct Idle {};
  struct WaitingUntil {
    SteadyTime t;
  };
  struct Dialing {
    std::unique_ptr<DialAttempt> attempt;
  };
  struct Authenticating {
    std::shared_ptr<GatewayConnection> conn;
  };
  struct Up {
    std::shared_ptr<GatewayConnection> conn;
    std::uint64_t id;
  };
  using State = std::variant<Idle, WaitingUntil, Dialing, Authenticating, Up>;

  void dialed(Result<std::shared_ptr<GatewayConnection>> result);
  void authWritten(const std::shared_ptr<GatewayConnection>& conn, const Error& err);
  void startReading(const std::shared_ptr<GatewayConnection>& conn, std::uint64_t id);
  void finishDial(const Outcome& outcome);
  // Closes the connection that is up or authenticating, if any; the state stays as it is.
  void closeConnection();
  // No connection: the next dial may start at once, or only `wait` from now.
  void idleFor(Duration wait);

  const Result<GatewayUrl> url_;  // a malformed URL fails every dial with its parse error
  const std::string shownUrl_;
  const std::shared_ptr<const AuthData> auth_;
  Logger& log_;
  std::unique_ptr<GatewayDialer> dialer_;
  Clock& clock_;
  AgentStats& stats_;
  RandomUnit random_;
  const Duration reconnectJitter_;
  Handlers handlers_;

  State state_;
  std::vector<Then> waiters_;  // of the dial under way
  std::uint64_t seq_ = 0;
  // Shared with the write under way: its text must outlive the link if the link goes first.
  std::shared_ptr<std::string> authText_;
  // Callbacks of the transport hold it weakly: none runs once the link is gone.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace halvern
