// What the sender has written on its connection and what became of it: one record per message,
// in the order written, from the start of its write until its answer, its timeout or the end of
// the connection. The gateway answers in that order, so a verdict always settles the oldest
// record that is written and unanswered. No I/O, no logging: the time is passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "cache/metric_cache.h"
#include "common/clock.h"
#include "common/duration.h"
#include "common/metric_types.h"
#include "wire/wire_format.h"

namespace halvern {

class DeliveryLedger {
 public:
  enum class Kind {
    Auth,    // the AuthMessage that opens every connection
    Fresh,   // one new batch, ours until it is settled
    Cached,  // an envelope of batches that stay in the cache until it is delivered
  };
  using MessageId = std::uint64_t;

  struct Message {
    Kind kind = Kind::Fresh;
    std::shared_ptr<MetricBatch> fresh;                      // Fresh
    std::vector<std::shared_ptr<const MetricBatch>> cached;  // Cached, oldest first
    std::size_t bytes = 0;                                   // of the written text
    // Fresh: keeps the batch in the disk mirror until it is settled.
    std::shared_ptr<MirrorHold> hold = nullptr;

    // The series the message carries (none for the AuthMessage).
    std::size_t series() const {
      if (fresh) return fresh->size();
      std::size_t n = 0;
      for (const auto& b : cached) n += b->size();
      return n;
    }
  };

  // What an event settled. A Fresh message in `back` goes into the cache; a Cached one is still
  // there. Auth messages never appear in the lists.
  struct Outcome {
    std::vector<Message> delivered;  // stored (or taken in silently)
    std::vector<Message> back;       // not stored, oldest first
    std::vector<Message> dropped;    // refused for good
    // answered(): the kind of message the verdict settled; none when nothing waited for it.
    std::optional<Kind> answered;
    // due(): a gateway that answers left a message unanswered: the connection is dead (give it
    // up with linkLost()).
    bool dead = false;
    // due(): an AuthMessage reached the timeout without an answer (it left the ledger unless
    // the connection is dead).
    bool authUnanswered = false;
  };

  // `timeout`: how long a written message may wait for its answer.
  explicit DeliveryLedger(Duration timeout) : timeout_(timeout) {}

  // A write begins. At most one message is being written at a time.
  MessageId writing(Message message);
  // Its write completed: from `now` it waits for its answer. False when the record is gone
  // (the connection was lost meanwhile and linkLost() handed it back).
  bool written(MessageId id, SteadyTime now);
  // Its write failed: the record leaves the ledger and is handed back; none when it is gone.
  std::optional<Message> writeFailed(MessageId id);
  // The AuthMessage of a new connection was written at `now`; its answer comes first.
  void authWritten(SteadyTime now);

  // A reply's verdict settles the oldest written, unanswered message. A Reauthenticate verdict
  // puts it back; the caller then gives up the connection (linkLost()).
  Outcome answered(wire::Fate fate);
  // The connection is gone: every record, the one being written included, goes back, oldest
  // first. The ledger is empty afterwards.
  Outcome linkLost();
  // The answer timer's decision at `now`: nothing when no written message has waited for the
  // timeout; otherwise, when the gateway has answered metrics before, the connection is dead;
  // when it never has, the messages that waited that long count as delivered (nothing better
  // can be known of a gateway that never answers).
  Outcome due(SteadyTime now, bool gatewayAnswers);
  // When the oldest written, unanswered message reaches the timeout; none when nothing waits.
  std::optional<SteadyTime> nextDeadline() const;

  bool writingNow() const { return !records_.empty() && records_.back().writing; }
  // Written and unanswered, Auth messages included.
  std::size_t unanswered() const;
  // Series of metrics messages being written or waiting for their answer.
  std::size_t unansweredSeries() const { return series_; }
  // Cached envelopes being written or waiting for their answer.
  std::size_t cachedOutstanding() const;
  // The cached batches in messages being written or waiting for their answer: they are not sent
  // again meanwhile.
  std::unordered_set<const MetricBatch*> cachedInFlight() const;

 private:
  struct Record {
    MessageId id;
    Message message;
    bool writing;
    SteadyTime written;
  };

  // Written and waiting for its answer (not being written any more).
  static bool isWritten(const Record& r) { return !r.writing; }
  // The oldest written record; records_.end() when none.
  std::deque<Record>::iterator oldestWritten();
  // The record of `id`; records_.end() when it is gone.
  std::deque<Record>::iterator find(MessageId id);
  Message take(const std::deque<Record>::iterator& it);

  const Duration timeout_;
  std::deque<Record> records_;  // in the order written
  std::size_t series_ = 0;
  MessageId nextId_ = 1;
};

}  // namespace halvern
