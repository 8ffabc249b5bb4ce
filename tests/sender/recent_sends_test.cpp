#include "sender/recent_sends.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

using namespace std::chrono_literals;
using Clock = RecentSends::Clock;

RecentSends::Batches batchNamed(const std::string& name) {
  return {std::make_shared<const MetricBatch>(
      MetricBatch{TimeSeries{{{"__name__", name}}, {{1, 1}}}})};
}

std::vector<std::string> names(const RecentSends::Batches& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) out.push_back((*b)[0].labels[0].value);
  return out;
}

// Registers and completes one write.
void write(RecentSends& recent, const void* conn, const std::string& name, Clock::time_point at) {
  const auto ticket = recent.add(conn, batchNamed(name), at);
  ASSERT_NE(ticket, 0u);
  ASSERT_TRUE(recent.written(ticket, at));
}

TEST(RecentSends, ALostConnectionGivesBackWhatWasWrittenOnItWithinTheWindow) {
  RecentSends recent(5s);
  int a = 0, b = 0;  // two connections, by address
  const Clock::time_point t0{};
  write(recent, &a, "too-old", t0);
  write(recent, &a, "first", t0 + 4s);
  write(recent, &b, "other-connection", t0 + 5s);
  const auto failed = recent.add(&a, batchNamed("failed-write"), t0 + 6s);
  recent.failed(failed);  // a failed write stays the writer's
  write(recent, &a, "second", t0 + 6s);

  EXPECT_EQ(names(recent.lost(&a, t0 + 7s)), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(recent.lost(&a, t0 + 7s).empty()) << "handed out once";
  EXPECT_EQ(names(recent.lost(&b, t0 + 7s)), (std::vector<std::string>{"other-connection"}));
}

TEST(RecentSends, AWriteRacingTheLossIsLeftToItsWriterAsAFailure) {
  RecentSends recent(5s);
  int conn = 0;
  const Clock::time_point t0{};
  // Running when the connection is lost: the loss leaves it, and its end reports the loss.
  const auto inFlight = recent.add(&conn, batchNamed("in-flight"), t0);
  EXPECT_TRUE(recent.lost(&conn, t0).empty());
  EXPECT_FALSE(recent.written(inFlight, t0));
  // After the loss: refused, so the writer caches it instead of writing into a dead socket.
  EXPECT_EQ(recent.add(&conn, batchNamed("late"), t0), 0u);
  // A new connection at the same address starts afresh.
  recent.opened(&conn);
  write(recent, &conn, "new", t0);
  EXPECT_EQ(names(recent.lost(&conn, t0)), (std::vector<std::string>{"new"}));
}

TEST(RecentSends, HoldsAtMostItsCapacity) {
  RecentSends recent(1h, 3);
  int conn = 0;
  const Clock::time_point t0{};
  for (const char* n : {"1", "2", "3", "4", "5"}) write(recent, &conn, n, t0);
  EXPECT_EQ(names(recent.lost(&conn, t0)), (std::vector<std::string>{"3", "4", "5"}));
}

}  // namespace
}  // namespace halvern
