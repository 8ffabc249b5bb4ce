#include "sender/message_exchange.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/text.h"
#include "sender/cached_retry.h"
#include "sender/connection_lifecycle.h"
#include "sender/fresh_batches.h"
#include "sender/gateway_link.h"
#include "sender/retry_runner.h"
#include "sender/send_failure.h"

namespace halvern {

namespace {

using Kind = DeliveryLedger::Kind;
using Message = DeliveryLedger::Message;

// Logs a reply as what it is; a reply's own texts are cut to a size a log line can carry.
void logReply(Logger& log, RepeatFilter& repeat, const wire::Reply& reply, std::string_view raw) {
  switch (reply.kind) {
    case wire::ReplyKind::StatusAuthRejected:
    case wire::ReplyKind::StatusSuccess:
    case wire::ReplyKind::StatusFailure:
      log.debug("Received WebSocket response",
                {{"status_code", reply.statusCode}, {"error", cutForLog(reply.error)}});
      break;
    default:
      break;
  }
  switch (reply.kind) {
    case wire::ReplyKind::StatusAuthRejected:
      repeat.error("Authentication failed with WebSocket gateway",
                   {{"status_code", reply.statusCode}, {"error", cutForLog(reply.error)}});
      break;
    case wire::ReplyKind::StatusSuccess:
    case wire::ReplyKind::MessageSuccess:
      log.debug("Metrics sent successfully via WebSocket");
      break;
    case wire::ReplyKind::StatusFailure:
      repeat.error("Failed to send metrics via WebSocket",
                   {{"status_code", reply.statusCode}, {"error", cutForLog(reply.error)}});
      break;
    case wire::ReplyKind::MessageFailure:
      repeat.error("Failed to send metrics via WebSocket", {{"message", cutForLog(reply.message)}});
      break;
    case wire::ReplyKind::Unclassified:
      log.debug("Received WebSocket response", {{"response", cutForLog(raw)}});
      break;
    case wire::ReplyKind::Unparsable:
      // One entry per window whatever the garbage: each frame's parse error differs.
      repeat.logWithDetail(LogLevel::Error, "Failed to parse WebSocket response", {},
                           {{"error", Error::make(std::string(cutForLog(reply.parseError)))}});
      break;
  }
}

}  // namespace

// ---- writes ----

void MessageExchange::write(std::string_view json, Message m) {
  // The encoder's buffer is the write's text: nothing is encoded until the write is done, even
  // when the connection it goes to is lost meanwhile.
  encoderBusy_ = true;
  m.bytes = json.size();
  const Kind kind = m.kind;
  const DeliveryLedger::MessageId id = ledger_.writing(std::move(m));
  ctx_.link.write(json, [this, alive = std::weak_ptr<char>(alive_), id, kind, bytes = json.size(),
                         keep = encoder_](const Error& err) {
    if (!alive.expired()) onWritten(id, kind, bytes, err);
  });
}

void MessageExchange::onWritten(DeliveryLedger::MessageId id, Kind kind, std::size_t bytes,
                                const Error& err) {
  encoderBusy_ = false;
  if (!err) {
    if (ledger_.written(id, ctx_.clock.now())) {
      ctx_.stats.sentBytes.fetch_add(bytes);
      armAnswerTimer();
    }
    ctx_.pump();
    return;
  }
  ctx_.stats.failed(SendFailure::Write);
  // Gone from the ledger: the connection was lost meanwhile and its loss settled the message.
  std::optional<Message> m = ledger_.writeFailed(id);
  const bool dropped = m && m->bytes >= kSeeminglyRefusedBytes && refusedAsTooLarge(*m);
  if (kind == Kind::Cached) {
    // A dropped envelope is not sent again, but the attempt failed all the same.
    if (m) ctx_.retry.writeFailed(dropped ? Message{Kind::Cached, nullptr, {}} : *m, err);
  } else {
    ctx_.outage.error("Failed to send metrics via WebSocket", {{"error", err}});
    if (m && !dropped) ctx_.cacheBatch(std::move(*m->fresh));
  }
  ctx_.pump();
}

// ---- messages too large for the gateway ----

// The gateway refused `m` as larger than it accepts (closed with 1009, or closed while a large
// message was written, before its close code could be read): messages that large are refused
// from now on and envelopes get smaller. One series that large is dropped, since it would be
// refused again and again and hold up everything behind it; true then.
bool MessageExchange::refusedAsTooLarge(const Message& m) {
  if (m.bytes == 0) return false;
  refusedBytes_ = std::min(refusedBytes_, m.bytes);
  ctx_.fresh.shrinkBelow(m.bytes);
  ctx_.retry.shrinkBelow(m.bytes);
  if (m.series() != 1) return false;
  dropTooLarge(1, m.bytes);
  if (m.kind == Kind::Cached) ctx_.removeFromCache(m.cached);
  return true;
}

void MessageExchange::dropTooLarge(std::size_t series, std::size_t bytes) {
  ctx_.stats.dropped(DropReason::TooLarge, series);
  ctx_.repeat.error("Series larger than the gateway accepts, dropping it",
                    {{"count", series}, {"size", bytes}, {"refused_size", refusedBytes_}});
}

// ---- the connection's end ----

MessageExchange::Returned MessageExchange::linkLost(bool wasWriting, bool refusedAsTooBig) {
  answerAlarm_.reset();
  std::vector<Message> back = ledger_.linkLost().back;
  if (!back.empty()) {
    if (refusedAsTooBig) {
      // The gateway reads in order and answers what it read, so the refused message is among
      // those left unanswered, and the largest of them is at least as large.
      auto largest =
          std::max_element(back.begin(), back.end(),
                           [](const Message& a, const Message& b) { return a.bytes < b.bytes; });
      if (refusedAsTooLarge(*largest)) back.erase(largest);
    } else if (wasWriting && back.back().bytes >= kSeeminglyRefusedBytes &&
               refusedAsTooLarge(back.back())) {
      back.pop_back();
    }
  }
  Returned fresh;
  std::vector<CachedRetry::Batch> cached;
  for (Message& m : back) {
    if (m.kind == Kind::Fresh) {
      ++fresh.batches;
      fresh.series += m.series();
      ctx_.cacheBatch(std::move(*m.fresh));
    } else {
      cached.insert(cached.end(), m.cached.begin(), m.cached.end());
    }
  }
  ctx_.retry.requeue(cached);
  return fresh;
}

void MessageExchange::forgetUnanswered() {
  answerAlarm_.reset();
  ledger_.linkLost();
}

// ---- replies ----

void MessageExchange::authWritten() {
  ledger_.authWritten(ctx_.clock.now());
  armAnswerTimer();
}

void MessageExchange::onReply(std::string_view message) {
  const wire::Reply reply = wire::classifyReply(message);
  logReply(ctx_.log, ctx_.repeat, reply, message);
  const wire::Judgement verdict = wire::judge(reply);
  if (verdict.fate == wire::Fate::None) {
    // Garbage, or a reply that says nothing, answers no message (it must not shift every later
    // answer by one), but it shows that this gateway answers: a message it then leaves without
    // a verdict was not stored, and is never taken for delivered after the timeout.
    ctx_.stats.gatewayAnswers.store(true);
    return;
  }
  // A reply that nothing waits for is only logged.
  DeliveryLedger::Outcome out = ledger_.answered(verdict.fate);
  if (!out.answered) return;
  answerAlarm_.reset();
  if (*out.answered == Kind::Auth) {
    if (!ctx_.lifecycle.authAnswered(verdict, reply)) return;
  } else {
    ctx_.stats.gatewayAnswers.store(true);
    settle(out, verdict, reply);
    if (verdict.fate == wire::Fate::Reauthenticate) ctx_.lifecycle.authRejected();
  }
  armAnswerTimer();
  ctx_.pump();
}

void MessageExchange::settle(DeliveryLedger::Outcome& out, const wire::Judgement& verdict,
                             const wire::Reply& reply) {
  for (Message& m : out.delivered) delivered(m);
  for (Message& m : out.dropped) {
    const std::size_t series = m.series();
    ctx_.stats.failed(failureOf(verdict.failure));
    ctx_.stats.dropped(DropReason::Rejected, series);
    ctx_.repeat.error(
        "Gateway refused metrics, dropping them",
        {{"status_code", reply.statusCode}, {"error", cutForLog(reply.error)}, {"count", series}});
    if (m.kind == Kind::Cached) {
      ctx_.removeFromCache(m.cached);
      ctx_.retry.settled(true);
    }
  }
  for (Message& m : out.back) {
    ctx_.stats.failed(failureOf(verdict.failure));
    if (m.kind == Kind::Fresh) {
      ctx_.cacheBatch(std::move(*m.fresh));
    } else {
      ctx_.retry.settled(false);
    }
  }
}

void MessageExchange::delivered(Message& m) {
  ctx_.stats.sentSeries.fetch_add(m.series());
  ctx_.stats.lastSendSuccessMs.store(ctx_.clock.wallMillis());
  if (m.kind == Kind::Cached) {
    ctx_.removeFromCache(m.cached);
    ctx_.retry.settled(true);
  }
}

// ---- unanswered messages ----

void MessageExchange::armAnswerTimer() {
  if (answerAlarm_ || !ctx_.link.up()) return;
  const std::optional<SteadyTime> deadline = ledger_.nextDeadline();
  if (!deadline) return;
  answerAlarm_ = ctx_.clock.at(ctx_.loop, *deadline, [this] { onAnswerDue(); });
}

void MessageExchange::onAnswerDue() {
  answerAlarm_.reset();
  if (!ctx_.link.up()) return;
  const std::size_t unanswered = ledger_.unanswered();
  DeliveryLedger::Outcome out = ledger_.due(ctx_.clock.now(), ctx_.stats.gatewayAnswers.load());
  // The gateway did not refuse the start-up's credentials within the timeout.
  if (out.authUnanswered) ctx_.lifecycle.startAuthUnanswered();
  if (out.dead) {
    // This gateway answers; one that stops is dead or stuck, and what it holds is not stored.
    ctx_.outage.warn("Gateway left a message unanswered, reconnecting",
                     {{"timeout", ctx_.opts.timeout}, {"unanswered", unanswered}});
    ctx_.retry.abandon();
    ctx_.lifecycle.dropLink(false, ctx_.link.jitter());
    ctx_.pump();
    return;
  }
  for (Message& m : out.delivered) delivered(m);
  armAnswerTimer();
  ctx_.pump();
}

}  // namespace halvern
