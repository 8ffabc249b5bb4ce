/*
 * Tests DeliveryLedger, which matches the gateway's verdicts to messages in the order they were
 * written. The AuthMessage is recorded first. Each message gets an id while it is being written,
 * and its answer deadline starts once the write ends. Each verdict settles the oldest written
 * message and returns its batches as delivered, back (to resend) or dropped. A lost link, a failed
 * write and the answer timer settle messages in other ways, with a FakeClock supplying every time.
 */
#include "sender/delivery_ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using Kind = DeliveryLedger::Kind;
using Message = DeliveryLedger::Message;
using wire::Fate;

// Every series carries the same metric name, and the series are told apart by the sample values
// 0..n-1.
MetricBatch batchOf(const std::string& name, int series) {
  MetricBatch b;
  for (int i = 0; i < series; ++i) b.push_back({{{"__name__", name}}, {{1.0 * i, 1}}});
  return b;
}

// A fresh message owns one new batch and leaves its cached list empty.
Message fresh(const std::string& name, int series = 1) {
  return {Kind::Fresh, std::make_shared<MetricBatch>(batchOf(name, series)), {}};
}

// A cached message holds one shared single-series batch per name and no fresh batch.
Message cached(std::initializer_list<std::string> names) {
  Message m{Kind::Cached, nullptr, {}};
  for (const auto& n : names)
    m.cached.push_back(std::make_shared<const MetricBatch>(batchOf(n, 1)));
  return m;
}

// A message's name: its batches' metric names, joined.
std::string nameOf(const Message& m) {
  // Reads the first label of the first series, which batchOf makes the __name__ label.
  if (m.kind == Kind::Fresh) return (*m.fresh)[0].labels[0].value;
  std::string out;
  for (const auto& b : m.cached) out += (out.empty() ? "" : "+") + (*b)[0].labels[0].value;
  return out;
}

std::vector<std::string> names(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(nameOf(m));
  return out;
}

using Names = std::vector<std::string>;

// Uses a 1s answer timeout and a fake clock that moves only when advance() is called.
struct LedgerTest : ::testing::Test {
  test::FakeClock clock;
  DeliveryLedger ledger{1s};

  // The AuthMessage, then each message written in turn.
  void open(std::vector<Message> messages) {
    ledger.authWritten(clock.now());
    // An ASSERT in this helper only returns from open(), so the calling test carries on.
    for (auto& m : messages) ASSERT_TRUE(ledger.written(ledger.writing(std::move(m)), clock.now()));
  }
};

// Verdicts are matched oldest first: the first settles the AuthMessage, the next settles "a" (3
// series), and the one after that settles the cached envelope b+c. Deliver maps to delivered,
// Retry and Reauthenticate to back, and Drop to dropped. unansweredSeries falls from 5 to 2 to 0.
TEST_F(LedgerTest, EachVerdictSettlesTheOldestWrittenMessage) {
  struct Case {
    Fate fate;
    Names delivered, back, dropped;
  };
  const Case cases[] = {
      {Fate::Deliver, {"a"}, {}, {}},
      {Fate::Retry, {}, {"a"}, {}},
      {Fate::Reauthenticate, {}, {"a"}, {}},
      {Fate::Drop, {}, {}, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fate));
    DeliveryLedger l{1s};
    l.authWritten(clock.now());
    l.written(l.writing(fresh("a", 3)), clock.now());
    l.written(l.writing(cached({"b", "c"})), clock.now());
    EXPECT_EQ(l.unansweredSeries(), 5u);
    // The AuthMessage's answer comes first and settles no batch.
    auto first = l.answered(Fate::Deliver);
    EXPECT_EQ(first.answered, Kind::Auth);
    EXPECT_TRUE(first.delivered.empty() && first.back.empty() && first.dropped.empty());

    auto out = l.answered(c.fate);
    EXPECT_EQ(out.answered, Kind::Fresh);
    EXPECT_EQ(names(out.delivered), c.delivered);
    EXPECT_EQ(names(out.back), c.back);
    EXPECT_EQ(names(out.dropped), c.dropped);
    EXPECT_EQ(l.unansweredSeries(), 2u);

    // The next verdict is the cached envelope's, and settles it the same way.
    const auto asEnvelope = [](const Names& n) { return n.empty() ? Names{} : Names{"b+c"}; };
    out = l.answered(c.fate);
    EXPECT_EQ(out.answered, Kind::Cached);
    EXPECT_EQ(names(out.delivered), asEnvelope(c.delivered));
    EXPECT_EQ(names(out.back), asEnvelope(c.back));
    EXPECT_EQ(names(out.dropped), asEnvelope(c.dropped));
    EXPECT_EQ(l.unansweredSeries(), 0u);
    // answered is an optional Kind, which is empty once no written message is waiting.
    EXPECT_FALSE(l.answered(c.fate).answered) << "nothing waits any more";
  }
}

// A reply carrying Fate::None settles nothing. A message that is still being written takes no
// verdict until written() ends its write.
TEST_F(LedgerTest, AReplyWithoutVerdictOrForAMessageStillBeingWrittenAnswersNothing) {
  ledger.authWritten(clock.now());
  EXPECT_EQ(ledger.answered(Fate::None).answered, std::nullopt);
  EXPECT_EQ(ledger.answered(Fate::Deliver).answered, Kind::Auth);
  const auto id = ledger.writing(fresh("a"));
  EXPECT_TRUE(ledger.writingNow());
  EXPECT_EQ(ledger.answered(Fate::Deliver).answered, std::nullopt);
  ASSERT_TRUE(ledger.written(id, clock.now()));
  EXPECT_EQ(names(ledger.answered(Fate::Deliver).delivered), Names{"a"});
}

// A lost link hands back written messages oldest first, then the one still being written, and
// clears the counts and the deadline. A later written() or writeFailed() for that id then returns
// false.
TEST_F(LedgerTest, ALostLinkHandsBackEverythingOldestFirstTheMessageBeingWrittenLast) {
  open({fresh("a"), cached({"b", "c"})});
  const auto writing = ledger.writing(fresh("d", 2));
  // cachedOutstanding counts cached messages (1), while cachedInFlight counts their batches (2).
  EXPECT_EQ(ledger.cachedOutstanding(), 1u);
  EXPECT_EQ(ledger.cachedInFlight().size(), 2u);

  auto out = ledger.linkLost();
  EXPECT_EQ(names(out.back), (Names{"a", "b+c", "d"}));
  EXPECT_TRUE(out.delivered.empty() && out.dropped.empty());
  EXPECT_EQ(ledger.unanswered(), 0u);
  EXPECT_EQ(ledger.unansweredSeries(), 0u);
  EXPECT_EQ(ledger.cachedOutstanding(), 0u);
  EXPECT_FALSE(ledger.nextDeadline());
  // The write that ends after the loss finds nothing left to settle.
  EXPECT_FALSE(ledger.written(writing, clock.now()));
  EXPECT_FALSE(ledger.writeFailed(writing));
}

// Only the failed message is handed back; the AuthMessage and "a" still await their verdicts.
TEST_F(LedgerTest, AFailedWriteHandsBackItsMessageOnly) {
  open({fresh("a")});
  const auto id = ledger.writing(cached({"b"}));
  auto failed = ledger.writeFailed(id);
  ASSERT_TRUE(failed);
  EXPECT_EQ(nameOf(*failed), "b");
  EXPECT_EQ(ledger.cachedOutstanding(), 0u);
  EXPECT_EQ(ledger.unansweredSeries(), 1u);
  EXPECT_EQ(ledger.unanswered(), 2u);  // the AuthMessage and "a"
}

// Each message's deadline is its write time plus 1s. If the gateway is silent, a passed deadline
// counts the message as delivered. If the gateway is answering other things, the same deadline
// marks the link dead and settles nothing, leaving linkLost to hand the messages back. The
// AuthMessage, written at 0, shares the deadline of "a".
TEST_F(LedgerTest, TheAnswerTimerDecidesBySilenceOrDeath) {
  struct Case {
    const char* name;
    bool gatewayAnswers;
    Duration at;  // after the first write
    Names delivered, back;
    bool dead;
    bool authUnanswered;  // the AuthMessage's timeout is reported either way
  };
  // "a" (with the AuthMessage) is written at 0, "b" at 400 ms; the timeout is 1 s.
  const Case cases[] = {
      {"silent, before the timeout", false, 999ms, {}, {}, false, false},
      {"silent, at the timeout", false, 1s, {"a"}, {}, false, true},
      {"silent, past both", false, 1400ms, {"a", "b"}, {}, false, true},
      {"answering, before the timeout", true, 999ms, {}, {}, false, false},
      {"answering, at the timeout", true, 1s, {}, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeClock t;
    DeliveryLedger l{1s};
    const SteadyTime start = t.now();
    l.authWritten(t.now());
    l.written(l.writing(fresh("a")), t.now());
    t.advance(400ms);
    l.written(l.writing(fresh("b")), t.now());
    // The earliest deadline belongs to the AuthMessage and "a", both written at start.
    EXPECT_EQ(l.nextDeadline(), start + 1s);
    auto out = l.due(start + c.at, c.gatewayAnswers);
    EXPECT_EQ(names(out.delivered), c.delivered);
    EXPECT_EQ(names(out.back), c.back);
    EXPECT_EQ(out.dead, c.dead);
    EXPECT_EQ(out.authUnanswered, c.authUnanswered);
    if (c.dead) {
      EXPECT_EQ(names(l.linkLost().back), (Names{"a", "b"}));
    }
  }
}

// No AuthMessage is written here, so the first verdict settles "a". The deadline is the oldest
// unanswered written message's write time plus 1s: "a" written at 300ms gives 1300ms, then "b"
// written at 600ms gives 1600ms.
TEST_F(LedgerTest, TheDeadlineFollowsTheOldestWrittenMessage) {
  EXPECT_FALSE(ledger.nextDeadline());
  const SteadyTime start = clock.now();
  const auto a = ledger.writing(fresh("a"));
  EXPECT_FALSE(ledger.nextDeadline()) << "a message being written has no answer deadline";
  clock.advance(300ms);
  ledger.written(a, clock.now());
  EXPECT_EQ(ledger.nextDeadline(), start + 1300ms);
  clock.advance(300ms);
  ledger.written(ledger.writing(fresh("b")), clock.now());
  ledger.answered(Fate::Deliver);
  EXPECT_EQ(ledger.nextDeadline(), start + 1600ms);
  // A silent gateway's "b" is taken in at its deadline, not before; no AuthMessage was due.
  EXPECT_TRUE(ledger.due(start + 1599ms, false).delivered.empty());
  auto out = ledger.due(start + 1600ms, false);
  EXPECT_EQ(names(out.delivered), Names{"b"});
  EXPECT_FALSE(out.authUnanswered);
  EXPECT_FALSE(ledger.nextDeadline());
}

}  // namespace
}  // namespace halvern
