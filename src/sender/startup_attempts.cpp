/*
 * Runs the sender's start-up as a chain of callbacks. begin stores the completion and starts
 * attempt 1, and each attempt asks the link to connect. onAttempt then either records in awaiting_
 * that the AuthMessage went out, or schedules a later attempt through alarm_. The sender calls
 * authAnswered or authLost to settle the attempt awaiting its answer. Every outcome ends in
 * finish, which sets over_ so that late link callbacks and alarms do nothing.
 */
#include "sender/startup_attempts.h"

#include <fmt/format.h>

#include <utility>

namespace halvern {

void StartupAttempts::begin(Done done) {
  done_ = std::move(done);
  attempt(1);
}

// The alarm and awaiting_ are cleared before finishing, so neither a pending wait nor a late
// answer can start or settle another attempt.
void StartupAttempts::stop() {
  alarm_.reset();
  awaiting_ = 0;
  finish({Error::make("sender stopped"), false, true});
}

void StartupAttempts::attempt(int i) {
  if (over_) return;
  // With attempts_ 3, a connect failure on attempt 3 calls attempt(4), which ends here with the
  // spent-attempts error.
  if (i > attempts_) {
    finish({Error::make(fmt::format("authentication failed after {} attempts", attempts_))});
    return;
  }
  log_.info("Attempting WebSocket authentication", {{"attempt", i}});
  // The link drops its waiters when it closes; this object lives as long as the link.
  link_.ensure([this, i](const GatewayLink::Outcome& outcome) {
    if (!over_) onAttempt(i, outcome);
  });
}

void StartupAttempts::onAttempt(int i, const GatewayLink::Outcome& outcome) {
  if (outcome.connectError) {
    log_.error("Failed to connect to WebSocket gateway",
               {{"attempt", i}, {"error", outcome.connectError}});
    // Only a failed first connection ends early and sets firstConnectionFailed; a connect failure
    // on any later attempt is retried.
    if (i == 1) {
      log_.info("Connection failed, switching to cache mode");
      finish({Error::wrap("connection failed", outcome.connectError), true});
    } else if (i < attempts_) {
      log_.info("Waiting before next connection attempt", {{"next_attempt_in", wait_}});
      waitThenAttempt(i + 1);
    } else {
      // The last attempt's connect failure skips the wait: attempt(i + 1) exceeds attempts_ and
      // finishes at once.
      attempt(i + 1);
    }
    return;
  }
  if (!outcome.authError) {
    // Written, not yet accepted: the gateway's answer decides.
    awaiting_ = i;
    return;
  }
  authFailed(i, outcome.authError, /*logDisconnect=*/true);
}

void StartupAttempts::authAnswered(const Error& refused, bool replied) {
  // awaiting_ is zeroed before anything else, so a second answer or a later authLost for the same
  // attempt finds 0 and returns.
  const int i = std::exchange(awaiting_, 0);
  if (i == 0 || over_) return;
  if (!refused) {
    if (replied) {
      log_.info("Successfully authenticated with WebSocket gateway");
    } else {
      // A gateway that never answers cannot confirm; it did not refuse either.
      log_.info("Successfully authenticated with WebSocket gateway", {{"confirmed", false}});
    }
    finish({});
    return;
  }
  authFailed(i, refused, /*logDisconnect=*/true);
}

void StartupAttempts::authLost(const Error& error) {
  const int i = std::exchange(awaiting_, 0);
  if (i == 0 || over_) return;
  authFailed(i, error, /*logDisconnect=*/false);
}

void StartupAttempts::authFailed(int i, const Error& error, bool logDisconnect) {
  log_.error("Failed to authenticate with WebSocket gateway", {{"attempt", i}, {"error", error}});
  if (logDisconnect) log_.info("Disconnected from WebSocket gateway");
  // With attempts_ 3, an auth failure on attempt 3 ends the start-up, and the error is wrapped in
  // the count.
  if (i >= attempts_) {
    finish({Error::wrap(fmt::format("authentication failed after {} attempts", attempts_), error)});
    return;
  }
  log_.info("Waiting before next authentication attempt", {{"next_attempt_in", wait_}});
  waitThenAttempt(i + 1);
}

void StartupAttempts::waitThenAttempt(int next) {
  // Assigning alarm_ releases any earlier alarm, so at most one wait is pending.
  alarm_ = clock_.at(loop_, clock_.now() + wait_, [this, next] { attempt(next); });
}

void StartupAttempts::finish(Result result) {
  if (over_) return;
  over_ = true;
  // done_ is moved out before the call, so it is empty afterwards and runs at most once.
  if (Done done = std::move(done_)) done(std::move(result));
}

}  // namespace halvern
