/*
 * Checks parseDuration and formatDuration, which read and write durations in the form Go's time
 * package uses: an optional sign, then decimal numbers each followed by a unit from ns to h. Error
 * messages are worded like Go's. The cases cover fractions, the µ sign in UTF-8, and the exact
 * bounds where the signed 64-bit nanosecond count overflows.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, Parse) {
  struct Case {
    const char* in;
    Duration want;
  };
  // Digits below a nanosecond are dropped, so 1.0000000001s is exactly 1s. The bound cases show
  // that the limit is 9223372036854775807 ns, the same as 2562047h47m16.854775807s.
  const Case cases[] = {
      {"30s", 30s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"500ms", 500ms},
      {"-1s", -1s},
      {"0", 0s},
      {"+5m", 5min},
      {"1h0m1s", 3601s},
      {"2us", 2us},
      {"3\xC2\xB5s", 3us},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"0s", 0s},
      {"999ms", 999ms},
      {"1.0000000001s", 1s},
      // The largest magnitudes each unit can hold.
      {"9223372036854775807ns", Duration::max()},
      {"2562047h47m16.854775807s", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"2562047h", 2562047h},
      {"153722867m", 153722867min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseDuration(c.in);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Only 0 may stand without a unit. Each overflow case is one unit past the largest value that
  // unit can hold. A tab after the number is read as part of the unit, and the message shows it
  // escaped as \t.
  const Case cases[] = {
      {"30", "time: missing unit in duration \"30\""},
      {"", "time: invalid duration \"\""},
      {"s", "time: invalid duration \"s\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"99999999999999999999h", "time: invalid duration \"99999999999999999999h\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      // Each unit's own overflow: 6000000h times the unit wraps past 2^64 to a value that
      // would otherwise pass as valid.
      {"6000000h", "time: invalid duration \"6000000h\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"153722868m", "time: invalid duration \"153722868m\""},
      {"9223372037s", "time: invalid duration \"9223372037s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"1\tm", "time: unknown unit \"\\tm\" in duration \"1\\tm\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseDuration(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(DurationTest, Format) {
  struct Case {
    Duration in;
    const char* want;
  };
  // Below one second the largest fitting unit among ms, µs and ns is used. From one second up the
  // text uses h, m and s with fractional seconds, and keeps zero units below the largest, as in
  // 1h30m0s.
  const Case cases[] = {
      {0s, "0s"},          {60s, "1m0s"},    {1500ms, "1.5s"}, {90min, "1h30m0s"}, {500ms, "500ms"},
      {1us, "1\xC2\xB5s"}, {100ns, "100ns"}, {-2s, "-2s"},     {3601s, "1h0m1s"},  {30s, "30s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.in), c.want);
  }
}

}  // namespace
}  // namespace halvern
