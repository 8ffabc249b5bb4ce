/*
 * Keeps records_ in write order and series_ as the running total of the series they carry.
 * writing() adds to that total, and take(), the only place a record is erased, subtracts from it.
 * Auth records enter already written and carry no series. answered() and due() settle from the
 * oldest written record, linkLost() empties everything, and the counting queries scan the deque.
 */
#include "sender/delivery_ledger.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace halvern {

DeliveryLedger::MessageId DeliveryLedger::writing(Message message) {
  assert(!writingNow());
  series_ += message.series();
  const MessageId id = nextId_++;
  // Ids rise from 1; the zero time stays until written() sets the real one.
  records_.push_back({id, std::move(message), true, SteadyTime{}});
  return id;
}

bool DeliveryLedger::written(MessageId id, SteadyTime now) {
  auto it = find(id);
  if (it == records_.end()) return false;
  it->writing = false;
  it->written = now;
  return true;
}

std::optional<DeliveryLedger::Message> DeliveryLedger::writeFailed(MessageId id) {
  auto it = find(id);
  if (it == records_.end()) return std::nullopt;
  return take(it);
}

void DeliveryLedger::authWritten(SteadyTime now) {
  records_.push_back({nextId_++, Message{Kind::Auth, nullptr, {}}, false, now});
}

DeliveryLedger::Outcome DeliveryLedger::answered(wire::Fate fate) {
  Outcome out;
  auto it = oldestWritten();
  // A None verdict settles nothing; oldestWritten() skips a record still being written.
  if (fate == wire::Fate::None || it == records_.end()) return out;
  Message m = take(it);
  out.answered = m.kind;
  if (m.kind == Kind::Auth) return out;
  switch (fate) {
    case wire::Fate::Deliver:
      out.delivered.push_back(std::move(m));
      break;
    case wire::Fate::Drop:
      out.dropped.push_back(std::move(m));
      break;
    case wire::Fate::Retry:
    case wire::Fate::Reauthenticate:
    case wire::Fate::None:
      out.back.push_back(std::move(m));
      break;
  }
  return out;
}

DeliveryLedger::Outcome DeliveryLedger::linkLost() {
  Outcome out;
  while (!records_.empty()) {
    Message m = take(records_.begin());
    if (m.kind != Kind::Auth) out.back.push_back(std::move(m));
  }
  return out;
}

DeliveryLedger::Outcome DeliveryLedger::due(SteadyTime now, bool gatewayAnswers) {
  Outcome out;
  const std::optional<SteadyTime> deadline = nextDeadline();
  if (!deadline || *deadline > now) return out;
  if (gatewayAnswers) {
    out.dead = true;
    // A deadline exists, so oldestWritten() is a real record here; nothing is removed, and the
    // caller gives the connection up.
    out.authUnanswered = oldestWritten()->message.kind == Kind::Auth;
    return out;
  }
  for (auto it = oldestWritten(); it != records_.end() && it->written + timeout_ <= now;
       it = oldestWritten()) {
    Message m = take(it);
    if (m.kind == Kind::Auth) {
      out.authUnanswered = true;
    } else {
      out.delivered.push_back(std::move(m));
    }
  }
  return out;
}

std::optional<SteadyTime> DeliveryLedger::nextDeadline() const {
  auto it = std::find_if(records_.begin(), records_.end(), isWritten);
  if (it == records_.end()) return std::nullopt;
  return it->written + timeout_;
}

std::size_t DeliveryLedger::unanswered() const {
  return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), isWritten));
}

std::size_t DeliveryLedger::cachedOutstanding() const {
  return static_cast<std::size_t>(
      std::count_if(records_.begin(), records_.end(),
                    [](const Record& r) { return r.message.kind == Kind::Cached; }));
}

std::unordered_set<const MetricBatch*> DeliveryLedger::cachedInFlight() const {
  std::unordered_set<const MetricBatch*> held;
  for (const Record& r : records_) {
    // The pointers only identify batches; the message being written counts too.
    for (const auto& b : r.message.cached) held.insert(b.get());
  }
  return held;
}

std::deque<DeliveryLedger::Record>::iterator DeliveryLedger::oldestWritten() {
  return std::find_if(records_.begin(), records_.end(), isWritten);
}

std::deque<DeliveryLedger::Record>::iterator DeliveryLedger::find(MessageId id) {
  return std::find_if(records_.begin(), records_.end(),
                      [id](const Record& r) { return r.id == id; });
}

DeliveryLedger::Message DeliveryLedger::take(const std::deque<Record>::iterator& it) {
  Message m = std::move(it->message);
  // The series leave the total before erase(), after which `it` is no longer valid.
  series_ -= m.series();
  records_.erase(it);
  return m;
}

}  // namespace halvern
