/*
 * Routes connection events between the gateway link, the message exchange, the retry runner and
 * the start-up attempts held in SenderContext. While the start-up awaits its AuthMessage's answer,
 * a loss or an answer goes to the start-up attempts. After that, a loss reaches the retry runner
 * and pump() runs. authBackoff_ is the only state of its own: it is reset to opts.authBackoff on a
 * Deliver verdict and doubled after each refusal of the credentials.
 */
#include "sender/connection_lifecycle.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "common/text.h"
#include "sender/fresh_batches.h"
#include "sender/gateway_link.h"
#include "sender/message_exchange.h"
#include "sender/retry_runner.h"

namespace halvern {

void ConnectionLifecycle::linkUp() { ctx_.exchange.authWritten(); }

void ConnectionLifecycle::onEnd(const ConnectionEnd& end) {
  ctx_.outage.error("WebSocket read error", {{"error", end.error}});
  // Only close code 1009 counts as a refusal for size.
  dropLink(false, ctx_.link.jitter(), /*refusedAsTooBig=*/end.closeCode == 1009);
  // The start-up takes the loss over, so neither the retry runner nor pump() hears of it.
  if (startup_.awaitingAnswer()) {
    startup_.authLost(
        Error::embed("connection lost before the authentication was answered", end.error));
    return;
  }
  ctx_.retry.connectionLost(end.error);
  ctx_.pump();
}

void ConnectionLifecycle::dropLink(bool byUs, Duration wait, bool refusedAsTooBig) {
  const bool wasUp = ctx_.link.up();
  // Both are taken before close() and linkLost() end the connection and hand its records back.
  const bool wasWriting = ctx_.exchange.ledger().writingNow();
  ctx_.link.close(wait);
  const MessageExchange::Returned back = ctx_.exchange.linkLost(wasWriting, refusedAsTooBig);
  // The warning needs a connection that was up, metrics handed back, a cache to hold them and a
  // loss not caused here.
  if (wasUp && back.batches > 0 && ctx_.cache != nullptr && !byUs) {
    ctx_.outage.warn("Connection lost, caching the metrics sent just before",
                     {{"batches", back.batches}, {"count", back.series}});
  }
  ctx_.log.info("Disconnected from WebSocket gateway");
}

bool ConnectionLifecycle::authAnswered(const wire::Judgement& verdict, const wire::Reply& reply) {
  if (startup_.awaitingAnswer()) {
    startAnswered(verdict, reply);
    return false;
  }
  if (verdict.fate == wire::Fate::Deliver) authBackoff_ = ctx_.opts.authBackoff;
  if (verdict.fate == wire::Fate::Reauthenticate) authRejected();
  return true;
}

// Only a refusal of the credentials fails the attempt; any other answer shows they were taken (a
// failure status then concerns the gateway's back end, which the metrics' own replies report).
void ConnectionLifecycle::startAnswered(const wire::Judgement& verdict, const wire::Reply& reply) {
  if (verdict.fate != wire::Fate::Reauthenticate) {
    if (verdict.fate == wire::Fate::Deliver) authBackoff_ = ctx_.opts.authBackoff;
    ctx_.exchange.armAnswerTimer();
    startup_.authAnswered({});
    return;
  }
  // The start-up's own waits apply, not the back-off: close without one.
  ctx_.link.close();
  ctx_.exchange.forgetUnanswered();
  std::string why = fmt::format("authentication rejected with status {}", reply.statusCode);
  if (!reply.error.empty()) why += fmt::format(": {}", cutForLog(reply.error));
  startup_.authAnswered(Error::make(std::move(why)));
}

void ConnectionLifecycle::authRejected() {
  const Duration wait = authBackoff_;
  // The wait used is the value before doubling. With authBackoff 1 s and retryInterval 10 s the
  // waits are 1, 2, 4, 8, 10, 10 s; an authBackoff above retryInterval stays constant.
  authBackoff_ = std::min<Duration>(authBackoff_ * 2,
                                    std::max(ctx_.opts.retryInterval, ctx_.opts.authBackoff));
  ctx_.retry.abandon();
  dropLink(false, wait);
}

void ConnectionLifecycle::startAuthUnanswered() {
  if (startup_.awaitingAnswer()) startup_.authAnswered({}, false);
}

void ConnectionLifecycle::reconnect() {
  if (ctx_.link.waiting()) {
    ctx_.logWaiting();
    ctx_.fresh.cacheAll(ctx_.cache);
    return;
  }
  ctx_.outage.warn("WebSocket not connected, attempting to reconnect");
  ctx_.link.ensure([this](const GatewayLink::Outcome& outcome) {
    // The outcome arrives later; once the sender has stopped, nothing more is done.
    if (ctx_.stopped) return;
    if (outcome.connectError) {
      ctx_.outage.error("Failed to reconnect", {{"error", outcome.connectError}});
      ctx_.fresh.cacheAll(ctx_.cache);
    } else if (outcome.authError) {
      ctx_.outage.error("Failed to authenticate after reconnection",
                        {{"error", outcome.authError}});
      ctx_.log.info("Disconnected from WebSocket gateway");
      ctx_.fresh.cacheAll(ctx_.cache);
    }
    // pump() runs after a successful dial as well as after a failed one.
    ctx_.pump();
  });
}

}  // namespace halvern
