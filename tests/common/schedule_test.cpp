/*
 * Checks nextTick, which picks the next run time from the last tick, and jitterDelay, which scales
 * a bound by a draw in [0,1), both with fixed inputs, plus a statistical check of the system draw
 * source.
 */
#include "common/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace halvern {
namespace {

using namespace std::chrono_literals;

TEST(NextTick, KeepsTheCadenceAndCollapsesMissedTicksIntoOne) {
  using TP = std::chrono::steady_clock::time_point;
  const TP t0 = TP(100s);
  struct Case {
    const char* name;
    Duration sinceLast;  // now - lastTick
    Duration wantAfterLast;
  };
  const Case cases[] = {
      {"step ended before the next tick", 3s, 10s},
      {"step ended just now", 0s, 10s},
      {"step ended exactly on the next tick", 10s, 10s},
      {"step overran part of an interval: run at once", 15s, 10s},
      {"step overran several ticks: only the latest is kept", 35s, 30s},
      {"step ended exactly on a later tick", 30s, 30s},
      {"a nanosecond before a later tick", 30s - 1ns, 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases fit last + max(1, floor(sinceLast / interval)) * interval: 35s gives 30s, 30s -
    // 1ns gives 20s, and a result already past means run at once.
    EXPECT_EQ(nextTick(t0, t0 + c.sinceLast, 10s), t0 + c.wantAfterLast);
  }
}

TEST(JitterDelay, StaysBelowItsBoundAndScalesWithTheDraw) {
  struct Case {
    const char* name;
    Duration bound;
    double unit;
    Duration want;
  };
  const Case cases[] = {
      {"switched off", 0s, 0.7, 0s},
      {"negative bound", -1s, 0.7, 0s},
      {"lowest draw", 5s, 0.0, 0s},
      {"half", 5s, 0.5, 2500ms},
      {"highest draw stays below the bound", 5s, 0.9999999999, 5s - 1ns},
      {"a draw of one is still below the bound", 5s, 1.0, 5s - 1ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bound of zero or less gives zero; otherwise bound times the draw, kept one nanosecond
    // below the bound even for 1.0.
    EXPECT_EQ(jitterDelay(c.bound, c.unit), c.want);
  }
}

TEST(JitterDelay, TheSystemSourceSpreadsOverTheWholeRange) {
  RandomUnit draw = systemRandomUnit();
  double low = 1;
  double high = 0;
  int belowHalf = 0;
  constexpr int kDraws = 10000;
  for (int i = 0; i < kDraws; ++i) {
    const double u = draw();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    low = std::min(low, u);
    high = std::max(high, u);
    if (u < 0.5) ++belowHalf;
  }
  EXPECT_LT(low, 0.01);
  EXPECT_GT(high, 0.99);
  // Loose bounds over 10000 draws: both ends reached within 1 percent, and the count below one
  // half within 500 of 5000.
  EXPECT_NEAR(belowHalf, kDraws / 2, kDraws / 20);
}

}  // namespace
}  // namespace halvern
