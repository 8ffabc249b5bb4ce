// The connection's life as the sender sees it: the start-up attempts, the AuthMessage's answer,
// the pause after a refusal of the credentials (doubling up to the retry interval), a lost
// connection and what it leaves behind, and dialing again for new batches (which wait in the
// cache while the connection is down: cache mode). The phases themselves (idle, waiting,
// dialing, authenticating, up) are the gateway link's. Lives in the sender's core beside the
// message exchange and the retry runner, on the loop.
#pragma once

#include <utility>

#include "common/duration.h"
#include "common/error.h"
#include "sender/gateway_connection.h"
#include "sender/sender_context.h"
#include "sender/startup_attempts.h"
#include "wire/wire_format.h"

namespace halvern {

class ConnectionLifecycle {
 public:
  explicit ConnectionLifecycle(SenderContext& ctx)
      : ctx_(ctx),
        startup_(ctx.link, ctx.log, ctx.clock, ctx.loop, ctx.opts.authRetryAttempts,
                 ctx.opts.authRetryWait),
        authBackoff_(ctx.opts.authBackoff) {}
  ConnectionLifecycle(const ConnectionLifecycle&) = delete;
  ConnectionLifecycle& operator=(const ConnectionLifecycle&) = delete;

  // The start-up attempts; `done` runs once, on the loop, when they are over.
  void beginStart(StartupAttempts::Done done) { startup_.begin(std::move(done)); }
  // Ends the start-up attempts if they run.
  void stopStart() { startup_.stop(); }

  // Events of the connection that is up.
  void linkUp();
  void onEnd(const ConnectionEnd& end);

  // Closes the connection (if any); the next dial waits `wait`. What it left unanswered goes
  // back: new batches into the cache, cached ones (still in it) to the front of the cached
  // retry's line. `byUs`: not a loss worth a warning; `refusedAsTooBig`: the gateway closed on
  // a message larger than it accepts.
  void dropLink(bool byUs, Duration wait = Duration::zero(), bool refusedAsTooBig = false);

  // The AuthMessage was answered with `verdict`; false when that ends the reply's course (the
  // start-up's answer, which the start-up attempts take over).
  bool authAnswered(const wire::Judgement& verdict, const wire::Reply& reply);
  // The gateway refused the credentials: this connection carries no more metrics; the next one
  // authenticates again, after a pause that grows up to the retry interval.
  void authRejected();
  // The timeout passed without an answer to an AuthMessage.
  void startAuthUnanswered();

  // No connection and new batches wait: dials again, or caches them while it must wait or when
  // the dial fails.
  void reconnect();

 private:
  // The start-up's AuthMessage was answered.
  void startAnswered(const wire::Judgement& verdict, const wire::Reply& reply);

  SenderContext& ctx_;
  StartupAttempts startup_;
  Duration authBackoff_;
};

}  // namespace halvern
