/*
 * Drives RepeatFilter against a captured log and a hand-moved clock, checking which calls reach
 * the logger and what they carry. Each test builds a TestLog, a FakeTime and a filter whose clock
 * reads FakeTime::now, then sets or advances now between calls, so the window arithmetic is exact
 * and no test sleeps. The cases cover the per-window repeat count, the bound on remembered keys,
 * counting from many threads, level filtering, detail fields kept out of the key, one shared
 * window for every message, and counter fields summed across held calls.
 */
#include "common/repeat_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/capturing_sink.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Hand-set time source: the filter sees whatever now holds at each call. The lambda captures this,
// so a FakeTime must outlive every filter built from its clock.
struct FakeTime {
  Clock::time_point now{};
  RepeatFilter::Clock clock() {
    return [this] { return now; };
  }
};

TEST(RepeatFilter, WritesTheFirstAtOnceAndRepeatsOncePerWindowWithTheCount) {
  struct Step {
    std::chrono::seconds at;
    LogLevel level;
    const char* msg;
    const char* error;
    bool written;
    std::optional<std::string> repeated;  // the field on the written entry
  };
  // Trace of the Error, "refused" key. It is written at 0s and held at 5s, 10s and 59s. The 60s
  // call is 60s past the last written one, so it is written with repeated 3. It is held again at
  // 61s. 130s is 70s past 60s, so that call is written with repeated 1. At 300s nothing was held
  // after 130s, so no repeated field appears.
  const Step steps[] = {
      {0s, LogLevel::Error, "Failed to send metrics", "refused", true, std::nullopt},
      {5s, LogLevel::Error, "Failed to send metrics", "refused", false, std::nullopt},
      {10s, LogLevel::Error, "Failed to send metrics", "refused", false, std::nullopt},
      // Another value, level or message is another entry.
      {10s, LogLevel::Error, "Failed to send metrics", "reset", true, std::nullopt},
      {20s, LogLevel::Warn, "Failed to send metrics", "refused", true, std::nullopt},
      {20s, LogLevel::Error, "Failed to connect", "refused", true, std::nullopt},
      {59s, LogLevel::Error, "Failed to send metrics", "refused", false, std::nullopt},
      // The window counts from the last written one.
      {60s, LogLevel::Error, "Failed to send metrics", "refused", true, "3"},
      {61s, LogLevel::Error, "Failed to send metrics", "refused", false, std::nullopt},
      {130s, LogLevel::Error, "Failed to send metrics", "refused", true, "1"},
      // Nothing held back since: written as it is.
      {300s, LogLevel::Error, "Failed to send metrics", "refused", true, std::nullopt},
  };
  test::TestLog log;
  FakeTime time;
  RepeatFilter filter(log.logger, 60s, time.clock());
  std::size_t written = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.at.count() << "s " << s.msg << " " << s.error);
    // Setting the absolute time rather than adding keeps each step's at equal to the time the
    // filter sees.
    time.now = Clock::time_point(s.at);
    if (s.level == LogLevel::Warn) {
      filter.warn(s.msg, {{"error", s.error}, {"attempt", 3}});
    } else {
      filter.error(s.msg, {{"error", s.error}, {"attempt", 3}});
    }
    const auto entries = log.sink.entries();
    // One new entry when the step is written and none when it is held; ASSERT ends the test on a
    // wrong count, so entries.back() below always belongs to this step.
    ASSERT_EQ(entries.size(), written + (s.written ? 1 : 0));
    if (!s.written) continue;
    const auto& e = entries.back();
    ++written;
    EXPECT_EQ(e.level, s.level);
    EXPECT_EQ(e.message, s.msg);
    EXPECT_EQ(e.field("error"), s.error);
    EXPECT_EQ(e.field("attempt"), "3");
    // Other fields pass through unchanged, and repeated appears only on an entry that follows
    // held-back ones.
    EXPECT_EQ(e.field("repeated"), s.repeated);
  }
}

TEST(RepeatFilter, ForgetsTheEntrySeenLongestAgoBeyondItsBound) {
  test::TestLog log;
  FakeTime time;
  // With room for two keys, a new key evicts the one seen least recently, and a held call also
  // counts as being seen. At the second B, A was seen after C, so C goes; the last C is then new
  // again and written.
  RepeatFilter filter(log.logger, 60s, time.clock(), /*maxKeys=*/2);
  filter.error("A");
  filter.error("B");
  filter.error("A");  // held back; A is now the most recently seen
  filter.error("C");  // forgets B
  filter.error("A");  // still remembered: held back
  filter.error("B");  // forgotten: written at once, and forgets C
  filter.error("C");
  std::vector<std::string> messages;
  for (const auto& e : log.sink.entries()) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"A", "B", "C", "B", "C"}));
}

TEST(RepeatFilter, CountsEveryRepeatFromManyThreads) {
  test::TestLog log;
  FakeTime time;
  RepeatFilter filter(log.logger, 60s, time.clock());
  {
    // The jthreads join when the vector leaves this block, so all 400 calls have finished before
    // the clock moves.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) filter.error("Failed to send metrics", {{"error", "x"}});
      });
    }
  }
  // 60s past the first written entry, so the next call is released with the whole count.
  time.now += 60s;
  filter.error("Failed to send metrics", {{"error", "x"}});
  const auto entries = log.sink.entries();
  ASSERT_EQ(entries.size(), 2u);
  // 400 calls, one written at once, so 399 held; an update lost between threads would show as a
  // smaller number.
  EXPECT_EQ(entries[1].field("repeated"), "399");
}

TEST(RepeatFilter, WhatTheLevelFiltersIsNeitherWrittenNorCounted) {
  test::TestLog log;
  log.logger.setLevel(LogLevel::Error);
  FakeTime time;
  RepeatFilter filter(log.logger, 60s, time.clock());
  // With the logger at Error, these warnings are dropped before the filter keys or counts them.
  // The warning after the switch to Warn is therefore the first one the filter sees, and it
  // carries no repeated field.
  filter.warn("Retrying");
  filter.warn("Retrying");
  log.logger.setLevel(LogLevel::Warn);
  filter.warn("Retrying");
  const auto entries = log.sink.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].field("repeated"), std::nullopt);
}

TEST(RepeatFilter, EntriesThatDifferOnlyInTheirDetailAreTheSame) {
  test::TestLog log;
  FakeTime time;
  RepeatFilter filter(log.logger, 60s, time.clock());
  // logWithDetail returns whether the entry was written; its third argument is part of the key and
  // its fourth is not.
  auto parseError = [&](const char* detail, const char* where = "gateway") {
    return filter.logWithDetail(LogLevel::Error, "Failed to parse", {{"where", where}},
                                {{"error", detail}});
  };
  EXPECT_TRUE(parseError("bad byte at 0"));
  time.now += 10s;
  EXPECT_FALSE(parseError("bad byte at 7"));
  EXPECT_FALSE(parseError("truncated"));
  EXPECT_TRUE(parseError("bad byte at 1", "other"));  // its own fields differ
  // Now 70s after the first written entry, past the 60s window, so the next call releases the two
  // held ones.
  time.now += 60s;
  EXPECT_TRUE(parseError("not JSON"));
  const auto entries = log.sink.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].field("error"), "bad byte at 0");
  EXPECT_EQ(entries[0].field("repeated"), std::nullopt);
  EXPECT_EQ(entries[1].field("where"), "other");
  EXPECT_EQ(entries[2].field("error"), "not JSON");  // the detail of its own occurrence
  EXPECT_EQ(entries[2].field("where"), "gateway");
  EXPECT_EQ(entries[2].field("repeated"), "2");
}

TEST(RepeatFilter, TotalScopeWritesOneEntryPerWindowWhateverTheMessage) {
  test::TestLog log;
  FakeTime time;
  // Scope::Total keeps one window and one count for the whole filter, whatever the level, message
  // or fields.
  RepeatFilter outage(log.logger, 60s, time.clock(), RepeatFilter::kDefaultMaxKeys,
                      RepeatFilter::Scope::Total);
  EXPECT_TRUE(outage.error("WebSocket read error", {{"error", "reset"}}));  // the first failure
  time.now += 1s;
  EXPECT_FALSE(outage.warn("WebSocket not connected, attempting to reconnect"));
  EXPECT_FALSE(outage.error("Failed to reconnect", {{"error", "refused"}}));
  time.now += 58s;
  EXPECT_FALSE(outage.error("Failed to reconnect", {{"error", "refused"}}));
  time.now += 1s;
  // 60s after the first write: written with its own level and message, counting the three held
  // calls of other messages.
  EXPECT_TRUE(outage.warn("Failed to send metrics via WebSocket, retrying"));
  const auto entries = log.sink.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "WebSocket read error");
  EXPECT_EQ(entries[0].field("repeated"), std::nullopt);
  EXPECT_EQ(entries[1].message, "Failed to send metrics via WebSocket, retrying");
  EXPECT_EQ(entries[1].level, LogLevel::Warn);
  EXPECT_EQ(entries[1].field("repeated"), "3");  // every entry held back, of any message
}

TEST(RepeatFilter, CountedEntriesAreTheSameWhateverTheirCountsAndCarryTheSums) {
  test::TestLog log;
  FakeTime time;
  RepeatFilter filter(log.logger, 60s, time.clock());
  // logCounted keys on level, message and fields only; the counter fields of held calls are added
  // into the next written entry.
  auto evict = [&](std::uint64_t batches, std::uint64_t series, const char* where = "cache") {
    filter.logCounted(LogLevel::Warn, "Evicted", {{"where", where}},
                      {{"batches", batches}, {"series", series}});
  };
  evict(1, 10);
  time.now += 10s;
  evict(2, 30);
  evict(1, 5);
  evict(4, 4, "other");  // another entry: its own fields differ
  time.now += 60s;
  evict(3, 7);
  time.now += 120s;
  evict(1, 1);  // nothing held back since the last one written
  const auto entries = log.sink.entries();
  ASSERT_EQ(entries.size(), 4u);
  struct Want {
    const char* where;
    const char* batches;
    const char* series;
    std::optional<std::string> repeated;
  };
  // The third entry sums the two held calls and its own: batches 2+1+3 = 6, series 30+5+7 = 42,
  // with repeated 2.
  const Want want[] = {{"cache", "1", "10", std::nullopt},
                       {"other", "4", "4", std::nullopt},
                       {"cache", "6", "42", "2"},
                       {"cache", "1", "1", std::nullopt}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].level, LogLevel::Warn);
    EXPECT_EQ(entries[i].field("where"), want[i].where);
    EXPECT_EQ(entries[i].field("batches"), want[i].batches);
    EXPECT_EQ(entries[i].field("series"), want[i].series);
    EXPECT_EQ(entries[i].field("repeated"), want[i].repeated);
  }
}

}  // namespace
}  // namespace halvern
