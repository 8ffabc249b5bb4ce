#include "exposition/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "exposition/parser.h"

namespace halvern::exposition {
namespace {

TEST(WriteExposition, LinesTypesAndEscapes) {
  const std::vector<Series> series = {
      {"http_requests_total", {{"code", "200"}, {"path", "/a\"b\\c\nd"}}, 1027, 1395066363000},
      {"temperature", {}, -0.5, std::nullopt},
      {"http_requests_total", {{"code", "500"}}, 3, 1395066363000},
      {"ratio", {{"x", ""}}, NAN, 1},
      {"limits", {}, INFINITY, 2},
      {"limits", {}, -INFINITY, 3},
      {"tiny", {}, 5e-324, 4},
      {"big", {}, 1e21, 5},
  };
  std::string out = "# kept\n";
  ASSERT_FALSE(writeExposition(out, series));
  EXPECT_EQ(out,
            "# kept\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{code=\"200\",path=\"/a\\\"b\\\\c\\nd\"} 1027 1395066363000\n"
            "http_requests_total{code=\"500\"} 3 1395066363000\n"
            "# TYPE temperature gauge\n"
            "temperature -0.5\n"
            "# TYPE ratio gauge\n"
            "ratio{x=\"\"} NaN 1\n"
            "# TYPE limits gauge\n"
            "limits +Inf 2\n"
            "limits -Inf 3\n"
            "# TYPE tiny gauge\n"
            "tiny 5e-324 4\n"
            "# TYPE big gauge\n"
            "big 1e+21 5\n");
}

TEST(WriteExposition, NamesTheFormatCannotHoldFailWithoutWriting) {
  struct Case {
    const char* name;
    Series series;
    const char* want;
  };
  const Case cases[] = {
      {"empty metric name", {"", {}, 1, {}}, "invalid metric name \"\""},
      {"blank in the metric name", {"a b", {}, 1, {}}, "invalid metric name \"a b\""},
      {"label name with a dash",
       {"a", {{"x-y", "1"}}, 1, {}},
       "invalid label name \"x-y\" of metric a"},
      {"label called __name__",
       {"a", {{"__name__", "b"}}, 1, {}},
       "invalid label name \"__name__\" of metric a"},
      {"label name twice",
       {"a", {{"x", "1"}, {"x", "2"}}, 1, {}},
       "duplicate label name \"x\" of metric a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Series> series = {{"fine", {}, 1, {}}, c.series};
    std::string out = "before";
    Error err = writeExposition(out, series);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(out, "before");
  }
}

TEST(WriteExposition, AgentBatchTakesTheNameLabel) {
  const MetricBatch batch = {
      {{{"__name__", "halvern_cpu_seconds_total"}, {"cpu", "0"}, {"instance", "h"}},
       {{12.5, 1000}}},
      {{{"instance", "h"}, {"__name__", "halvern_agent_status"}}, {{1, 2000}, {0, 3000}}},
  };
  std::string out;
  ASSERT_FALSE(writeExposition(out, batch));
  EXPECT_EQ(out,
            "# TYPE halvern_cpu_seconds_total counter\n"
            "halvern_cpu_seconds_total{cpu=\"0\",instance=\"h\"} 12.5 1000\n"
            "# TYPE halvern_agent_status gauge\n"
            "halvern_agent_status{instance=\"h\"} 1 2000\n"
            "halvern_agent_status{instance=\"h\"} 0 3000\n");

  const MetricBatch nameless = {{{{"instance", "h"}}, {{1, 1}}}};
  EXPECT_EQ(writeExposition(out, nameless).text(), "series without a \"__name__\" label");
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(WriteExposition, WhatIsWrittenParsesBackToTheSameSeries) {
  const double kValues[] = {0.1,
                            -0.0,
                            1.0 / 3,
                            123456789012345678.0,
                            9007199254740993.0,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::lowest(),
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::min(),
                            INFINITY,
                            -INFINITY};
  std::vector<Series> series;
  std::int64_t ts = std::numeric_limits<std::int64_t>::min();
  for (double v : kValues) {
    series.push_back({"values", {{"v", std::to_string(series.size())}}, v, ts});
    ts = ts / 2 + 7;
  }
  series.push_back({"odd_labels_total",
                    {{"z", "\\\\\"\"\n\n"}, {"a", "{x=\"y\"} 1 2"}, {"_", "\xc3\xa9\xff"}},
                    42,
                    std::nullopt});
  series.push_back({"nan", {}, NAN, std::numeric_limits<std::int64_t>::max()});

  std::string text;
  ASSERT_FALSE(writeExposition(text, series));
  auto parsed = parseExposition(text, Limits{});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text() << "\n" << text;
  ASSERT_EQ(parsed->series.size(), series.size());
  for (std::size_t i = 0; i < series.size(); ++i) {
    SCOPED_TRACE(text);
    const Series& want = series[i];
    const Series& got = parsed->series[i];
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.labels, want.labels);
    EXPECT_EQ(got.timestampMs, want.timestampMs);
    if (std::isnan(want.value)) {
      EXPECT_TRUE(std::isnan(got.value));
    } else {
      EXPECT_TRUE(sameBits(got.value, want.value)) << want.value << " read back as " << got.value;
    }
  }
}

}  // namespace
}  // namespace halvern::exposition
