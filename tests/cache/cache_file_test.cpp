#include "cache/cache_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "cache/zoned_time.h"

namespace halvern {
namespace {

TEST(JsonNumber, ShortestTextWithExponentOnlyAtTheExtremes) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {
      {0.5, "0.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123456789, "123456789"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {-9.87654321e-7, "-9.87654321e-07"},
      {1e-7, "1e-07"},
      {2.5e-10, "2.5e-10"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.25e22, "-1.25e+22"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    appendJsonNumber(out, c.value);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value);
  }
}

TEST(JsonText, EscapesAndRepairsInvalidUtf8) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain /dev/sda1", R"("plain /dev/sda1")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("x\x01y\x1f", 4), R"("x\u0001y\u001f")"},
      {"grüße €𝄞", "\"grüße €𝄞\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    appendJsonText(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(CacheJson, StreamsTheSameTextInPieces) {
  std::deque<CachedMetric> batches;
  for (int b = 0; b < 3; ++b) {
    MetricBatch batch;
    for (int i = 0; i < 20; ++i) {
      batch.push_back(TimeSeries{{{"__name__", "m" + std::to_string(i)}, {"b", std::to_string(b)}},
                                 {{i * 0.5, 1000 + i}}});
    }
    batches.push_back({std::make_shared<const MetricBatch>(std::move(batch)), {b, 0, 0}, b});
  }
  std::string whole;
  EncodeStats stats;
  ASSERT_TRUE(appendCacheJson(whole, batches, stats).ok());

  std::string buffer;
  std::string joined;
  std::vector<std::size_t> pieces;
  ASSERT_TRUE(streamCacheJson(batches, stats, buffer, 200, [&](std::string_view text) {
                pieces.push_back(text.size());
                joined.append(text);
                return Error{};
              }).ok());
  EXPECT_EQ(joined, whole);
  EXPECT_GT(pieces.size(), 10u);
  for (std::size_t n : pieces) EXPECT_LT(n, 200u + 200u);  // a piece ends after one more series

  int calls = 0;
  const Error err = streamCacheJson(batches, stats, buffer, 200, [&](std::string_view) {
    ++calls;
    return Error::make("disk full");
  });
  EXPECT_EQ(err.text(), "disk full");
  EXPECT_EQ(calls, 1);
}

TEST(Rfc3339, FormatsAndReadsBack) {
  struct Case {
    ZonedTime t;
    const char* want;
  };
  const Case cases[] = {
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {{1714558830, 500'000'000, 7200}, "2024-05-01T12:20:30.5+02:00"},
      {{1714558830, 123'456'789, -12600}, "2024-05-01T06:50:30.123456789-03:30"},
      {{1714558830, 1000, 0}, "2024-05-01T10:20:30.000001Z"},
      {{1709164800, 0, 3600}, "2024-02-29T01:00:00+01:00"},
      {{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(appendRfc3339(out, c.t));
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(parseRfc3339(out), c.t);
  }

  std::string out;
  EXPECT_FALSE(appendRfc3339(out, {253402300800, 0, 0}));  // year 10000
  EXPECT_FALSE(appendRfc3339(out, {-62167219201, 0, 0}));  // year -1
  EXPECT_EQ(out, "");
}

TEST(Rfc3339, AcceptsLowerCaseAndLongFractions) {
  EXPECT_EQ(parseRfc3339("2024-05-01t10:20:30.1234567891z"),
            (ZonedTime{1714558830, 123'456'789, 0}));
}

TEST(Rfc3339, RefusesWhatIsNotADateAndTime) {
  const char* cases[] = {
      "",
      "2024-05-01",
      "2024-05-01 10:20:30Z",
      "2024-05-01T10:20:30",
      "2024-02-30T10:20:30Z",
      "2023-02-29T10:20:30Z",
      "2024-13-01T10:20:30Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00Z",
      "2024-05-01T10:20:60Z",
      "2024-05-01T10:20:30.Z",
      "2024-05-01T10:20:30+0200",
      "2024-05-01T10:20:30+24:00",
      "2024-05-01T10:20:30Zjunk",
      "2024-5-01T10:20:30Z",
      "+024-05-01T10:20:30Z",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(parseRfc3339(c).has_value());
  }
}

}  // namespace
}  // namespace halvern
