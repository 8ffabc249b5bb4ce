// The writing and answer side of the sender: every message written on the gateway connection,
// one at a time, is recorded in the delivery ledger until the gateway's reply settles it (judged
// by `wire::judge`), its answer timer runs out, or the connection is lost; this part turns what
// the ledger settles into deliveries, cache additions, drops and log entries. It also learns the
// size of message the gateway refuses: one series that large is dropped, envelopes get smaller.
// Lives in the sender's core beside the connection lifecycle and the retry runner, on the loop.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "sender/delivery_ledger.h"
#include "sender/sender_context.h"
#include "wire/wire_format.h"

namespace halvern {

// A write this large that fails is taken for the gateway refusing its size: a gateway with a
// message limit closes while such a message is written, often before its close code (1009) can
// be read. Smaller writes that fail are taken for a network failure.
inline constexpr std::size_t kSeeminglyRefusedBytes = std::size_t{64} << 10;

class MessageExchange {
 public:
  using Message = DeliveryLedger::Message;

  explicit MessageExchange(SenderContext& ctx) : ctx_(ctx), ledger_(ctx.opts.timeout) {}
  MessageExchange(const MessageExchange&) = delete;
  MessageExchange& operator=(const MessageExchange&) = delete;

  // The encoder whose last envelope `write` takes. Not to be used while `busy()`.
  wire::EnvelopeEncoder& encoder() { return *encoder_; }
  // A write is under way: nothing is encoded or written until it is done.
  bool busy() const { return encoderBusy_; }
  // One write on the connection that is up (`json` being the encoder's last envelope); the
  // message waits for its reply once written.
  void write(std::string_view json, Message m);

  const DeliveryLedger& ledger() const { return ledger_; }
  // The smallest message the gateway refused as too large: one series that large is dropped.
  std::size_t refusedBytes() const { return refusedBytes_; }
  // `series` series in a message of `bytes` bytes are dropped as larger than the gateway takes.
  void dropTooLarge(std::size_t series, std::size_t bytes);

  // A reply from the gateway.
  void onReply(std::string_view message);
  // The AuthMessage of a new connection was written: its answer comes first.
  void authWritten();
  // Arms the answer timer for the oldest unanswered message, unless it runs.
  void armAnswerTimer();

  // What a lost connection handed back. `wasWriting`: a message was being written when it was
  // closed; `refusedAsTooBig`: the gateway closed on a message larger than it accepts. New
  // batches go into the cache, cached ones (still in it) to the front of the cached retry's
  // line; returns the new batches and their series, for the log.
  struct Returned {
    std::size_t batches = 0;
    std::size_t series = 0;
  };
  Returned linkLost(bool wasWriting, bool refusedAsTooBig);
  // The connection was closed before anything but its AuthMessage was written: forget it all.
  void forgetUnanswered();

 private:
  void onWritten(DeliveryLedger::MessageId id, DeliveryLedger::Kind kind, std::size_t bytes,
                 const Error& err);
  // What a verdict settled.
  void settle(DeliveryLedger::Outcome& out, const wire::Judgement& verdict,
              const wire::Reply& reply);
  void delivered(Message& m);
  void onAnswerDue();
  bool refusedAsTooLarge(const Message& m);

  SenderContext& ctx_;
  DeliveryLedger ledger_;
  std::size_t refusedBytes_ = std::numeric_limits<std::size_t>::max();
  // Shared with the write under way: its buffer must outlive this part if it goes first.
  std::shared_ptr<wire::EnvelopeEncoder> encoder_ = std::make_shared<wire::EnvelopeEncoder>();
  bool encoderBusy_ = false;
  std::unique_ptr<Alarm> answerAlarm_;  // the oldest unanswered message's deadline
  // Write callbacks of the transport hold it weakly: none runs once this part is gone.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace halvern
