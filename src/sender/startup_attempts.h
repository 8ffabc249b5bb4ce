// The sender's start-up: connect and authenticate, with a wait between attempts. A first
// connection that fails ends the attempts at once (the sender then runs in cache mode); any
// other failure is retried until the attempts are spent. An attempt whose AuthMessage was
// written is decided by the gateway's answer to it, which the sender hands over: an acceptance
// (or no refusal within the timeout, from a gateway that does not answer) succeeds; a refusal,
// or a connection lost before the answer, fails the attempt.
#pragma once

#include <functional>
#include <memory>

#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/event_loop.h"
#include "common/logger.h"
#include "sender/gateway_link.h"

namespace halvern {

class StartupAttempts {
 public:
  struct Result {
    Error error;
    bool firstConnectionFailed = false;
    bool stopped = false;
  };
  using Done = std::function<void(Result)>;

  StartupAttempts(GatewayLink& link, Logger& log, Clock& clock, EventLoop& loop, int attempts,
                  Duration wait)
      : link_(link), log_(log), clock_(clock), loop_(loop), attempts_(attempts), wait_(wait) {}

  // Starts the first attempt; `done` runs once, on the loop, when they are over.
  void begin(Done done);
  // Ends the attempts now: `done` runs with `stopped` set.
  void stop();

  // Whether the attempt under way waits for the answer to its AuthMessage.
  bool awaitingAnswer() const { return awaiting_ != 0; }
  // The answer came: `refused` empty when the gateway accepted the credentials; `replied` false
  // when the timeout passed without an answer (and so without a refusal).
  void authAnswered(const Error& refused, bool replied = true);
  // The connection ended before the answer (the sender has closed it and said so).
  void authLost(const Error& error);

 private:
  void attempt(int i);
  void onAttempt(int i, const GatewayLink::Outcome& outcome);
  // Attempt `i` failed to authenticate: wait and try again, or give up when it was the last.
  void authFailed(int i, const Error& error, bool logDisconnect);
  void waitThenAttempt(int next);
  void finish(Result result);

  GatewayLink& link_;
  Logger& log_;
  Clock& clock_;
  EventLoop& loop_;
  const int attempts_;
  const Duration wait_;
  Done done_;
  bool over_ = false;
  int awaiting_ = 0;              // the attempt whose AuthMessage awaits its answer; 0: none
  std::unique_ptr<Alarm> alarm_;  // the wait between two attempts
};

}  // namespace halvern
