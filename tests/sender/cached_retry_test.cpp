/*
 * Tests CachedRetry, which resends cached metric batches in rounds. A round starts from a line of
 * batches. Envelopes are cut from the line's front and each is reported as settled. Failed
 * attempts pause the round until it is resumed, and refusals shrink a byte bound that persists
 * between rounds. Batches hold n one-sample series, so every cut can be read as a list of series
 * counts.
 */
#include "sender/cached_retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern {
namespace {

using namespace std::chrono_literals;
using Batch = CachedRetry::Batch;

Batch batchOf(int series) {
  MetricBatch b;
  for (int i = 0; i < series; ++i) b.push_back({{{"__name__", "x"}}, {{1.0, 1}}});
  return std::make_shared<const MetricBatch>(std::move(b));
}

std::deque<Batch> lineOf(std::initializer_list<int> sizes) {
  std::deque<Batch> line;
  for (int s : sizes) line.push_back(batchOf(s));
  return line;
}

std::vector<std::size_t> sizes(std::span<const Batch> batches) {
  std::vector<std::size_t> out;
  for (const auto& b : batches) out.push_back(b->size());
  return out;
}

// An envelope gathers batches while their series stay within the bound; a first batch above the
// bound is taken alone. While the encoder callback answers true (too large), the candidate is
// halved, rounding up: five batches become three. This stops when the candidate fits or is a
// single batch.
TEST(CachedRetry, EnvelopesKeepTheSeriesBoundAndHalveWhileTooLarge) {
  struct Case {
    const char* name;
    std::initializer_list<int> line;
    std::size_t tooBigAbove;  // batches per envelope the "encoder" still takes
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {"within the series bound", {3, 3, 3}, 99, {3, 3}},
      {"a batch above the bound goes alone", {12, 1}, 99, {12}},
      {"too large: halved, rounding up", {1, 1, 1, 1, 1}, 3, {1, 1, 1}},
      {"halved down to one batch, however large", {2, 2}, 0, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The options as the tests use them: 3 attempts, a 10ms base pause, a series bound of 7 and a
    // 1 MiB byte bound. {3,3,3} therefore cuts at 6 series, because a third batch would make 9.
    CachedRetry retry({3, 10ms, 7, 1 << 20});
    retry.begin(lineOf(c.line));
    std::vector<std::size_t> lastAsked;
    auto taken = retry.takeEnvelope([&](std::span<const Batch> b) {
      lastAsked = sizes(b);
      return b.size() > c.tooBigAbove;
    });
    EXPECT_EQ(sizes(taken), c.want);
    EXPECT_EQ(lastAsked, c.want) << "the encoder's last envelope is the one taken";
  }
}

// With a series bound of 1, two single-series batches give two envelopes. The round stays Running
// until both are settled. The last settled() call returns Succeeded only if every envelope left
// the cache, and Failed otherwise; either way the round is then inactive.
TEST(CachedRetry, ARoundEndsWhenAllIsSettledAndFailsIfAnyEnvelopeStaysInTheCache) {
  struct Case {
    bool firstLeft, secondLeft;  // the envelope left the cache (delivered or refused)
    CachedRetry::End end;
  };
  const Case cases[] = {{true, true, CachedRetry::End::Succeeded},
                        {false, true, CachedRetry::End::Failed},
                        {true, false, CachedRetry::End::Failed}};
  for (const Case& c : cases) {
    CachedRetry retry({3, 10ms, 1, 1 << 20});
    retry.begin(lineOf({1, 1}));
    const auto never = [](std::span<const Batch>) { return false; };
    retry.takeEnvelope(never);
    retry.takeEnvelope(never);
    // Both batches are out in envelopes, so nothing can be taken until they are settled.
    EXPECT_FALSE(retry.ready());
    EXPECT_EQ(retry.settled(c.firstLeft, 1), CachedRetry::End::Running);
    EXPECT_EQ(retry.settled(c.secondLeft, 0), c.end);
    EXPECT_FALSE(retry.active());
  }
}

// Each failed attempt doubles the pause, starting from the 100ms base: 100ms, then 200ms. The
// third failure uses up the 3 attempts. wait is then nullopt, seriesLeft counts the unsent series
// (2 + 1 = 3), and the round ends.
TEST(CachedRetry, FailedAttemptsPauseLongerEachTimeUntilTheyAreSpent) {
  CachedRetry retry({3, 100ms, 10, 1 << 20});
  retry.begin(lineOf({2, 1}));
  const auto never = [](std::span<const Batch>) { return false; };
  auto taken = retry.takeEnvelope(never);
  // The connection went down: the envelope goes back to the front of the line.
  retry.requeue(taken);
  auto first = retry.attemptFailed();
  EXPECT_EQ(first.wait, 100ms);
  EXPECT_TRUE(retry.paused());
  EXPECT_FALSE(retry.ready());
  EXPECT_EQ(retry.settled(true, 0), CachedRetry::End::Running) << "a paused round goes on";
  // resume() lifts the pause so that the requeued envelope can be taken again.
  retry.resume();
  EXPECT_TRUE(retry.ready());
  EXPECT_EQ(retry.attemptFailed().wait, 200ms);
  retry.resume();
  auto spent = retry.attemptFailed();
  EXPECT_EQ(spent.wait, std::nullopt);
  EXPECT_EQ(spent.seriesLeft, 3u);
  EXPECT_FALSE(retry.active());

  // Zero attempts allowed means one.
  CachedRetry once({0, 100ms, 10, 1 << 20});
  once.begin(lineOf({1}));
  EXPECT_EQ(once.attemptFailed().wait, std::nullopt);
}

// shrinkBelow halves the bound at least once, then keeps halving until it is below the refused
// size. 64 KiB refused at 100 KiB becomes 32 KiB; refused at 10 KiB it goes 32 → 16 → 8 KiB.
// Repeated refusals stop at 1024 bytes, and the bound survives begin() and abandon().
TEST(CachedRetry, TheEnvelopeBoundHalvesBelowTheRefusedSizeDownToAFloorAndOutlivesRounds) {
  CachedRetry retry({3, 10ms, 10, 64 << 10});
  retry.shrinkBelow(100 << 10);  // larger than the bound: one halving
  EXPECT_EQ(retry.envelopeBytes(), 32u << 10);
  retry.shrinkBelow(10 << 10);  // halved until below the refused size
  EXPECT_EQ(retry.envelopeBytes(), 8u << 10);
  for (int i = 0; i < 10; ++i) retry.shrinkBelow(100);
  EXPECT_EQ(retry.envelopeBytes(), 1024u);
  retry.begin(lineOf({1}));
  retry.abandon();
  EXPECT_EQ(retry.envelopeBytes(), 1024u);
}

}  // namespace
}  // namespace halvern
