/*
 * Checks writeExposition, which appends series to a string as exposition text. It groups the
 * samples of one metric under a single TYPE line, adds a HELP line when a lookup supplies it, and
 * writes metrics in the order in which they first appear. It returns an Error that is false on
 * success, and on a name the format cannot hold it leaves the string untouched. One overload takes
 * an agent MetricBatch and takes the metric name from its __name__ label. The round-trip tests
 * parse the output again and expect the same series and families back.
 */
#include "exposition/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exposition/parser.h"

namespace halvern::exposition {
namespace {

TEST(WriteExposition, LinesTypesAndEscapes) {
  // The two http_requests_total samples are apart in the input but are written together. Without a
  // lookup, the type comes from the name: a name ending in _total is a counter, any other is a
  // gauge. A missing timestamp leaves the line with only a value, and an empty label value is
  // written rather than dropped.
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
    // The valid series comes first, so out being left as "before" shows that nothing is appended,
    // not even the valid series ahead of the bad one.
    const std::vector<Series> series = {{"fine", {}, 1, {}}, c.series};
    std::string out = "before";
    Error err = writeExposition(out, series);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(out, "before");
  }
}

TEST(WriteExposition, AgentBatchTakesTheNameLabel) {
  // Each MetricBatch entry pairs a label set with (value, timestamp) samples. __name__ is taken
  // out of the labels wherever it stands, and the remaining labels keep their order. Every sample
  // becomes its own line, with its own timestamp, under the same TYPE line.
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
  // out still holds the first batch's text at this point; only the error text is checked.
  EXPECT_EQ(writeExposition(out, nameless).text(), "series without a \"__name__\" label");
}

// Compares representations rather than values, so that -0.0 and 0.0, which == treats as equal, are
// told apart.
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
  // Timestamps start at the smallest int64 and roughly halve toward zero: the minimum, then
  // -4611686018427387904 + 7 = -4611686018427387897, and so on.
  std::int64_t ts = std::numeric_limits<std::int64_t>::min();
  for (double v : kValues) {
    // The v label numbers each series by its position, so no two series share a name and labels,
    // which the parser would refuse as a duplicate series.
    series.push_back({"values", {{"v", std::to_string(series.size())}}, v, ts});
    ts = ts / 2 + 7;
  }
  // These label values are full of escapable characters and raw high bytes, and one is shaped like
  // a whole sample line. The names are out of sorted order, and the comparison below requires that
  // order to survive both the write and the parse.
  series.push_back({"odd_labels_total",
                    {{"z", "\\\\\"\"\n\n"}, {"a", "{x=\"y\"} 1 2"}, {"_", "\xc3\xa9\xff"}},
                    42,
                    std::nullopt});
  series.push_back({"nan", {}, NAN, std::numeric_limits<std::int64_t>::max()});

  std::string text;
  ASSERT_FALSE(writeExposition(text, series));
  auto parsed = parseExposition(text, Limits{});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text() << "\n" << text;
  // The writer groups series by name and the input is already grouped, so output position i
  // matches input position i.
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
      // Every value must come back with the same bits, so the written text has to round-trip
      // doubles exactly, including the sign of -0.0 and subnormals.
      EXPECT_TRUE(sameBits(got.value, want.value)) << want.value << " read back as " << got.value;
    }
  }
}

TEST(WriteExposition, FamiliesGiveHelpAndTypeAndKeepHistogramsAndSummariesWhole) {
  const std::map<std::string, Family> known = {
      {"node_vmstat_pgfault", {"node_vmstat_pgfault", MetricType::kUntyped, "A \\ field\nhere"}},
      {"rpc", {"rpc", MetricType::kSummary, "RPC latency."}},
      {"wait_seconds", {"wait_seconds", MetricType::kHistogram, std::nullopt}},
      {"jobs_total", {"jobs_total", MetricType::kGauge, "Declared a gauge."}},
  };
  // A name missing from the table gets no HELP and falls back to the suffix rule.
  const FamilyLookup describe = [&](std::string_view name) -> std::optional<Family> {
    auto it = known.find(std::string(name));
    if (it == known.end()) return std::nullopt;
    return it->second;
  };
  // The members of a family come apart in the input; unknown names keep the old rule.
  const std::vector<Series> series = {
      {"wait_seconds_bucket", {{"le", "1"}}, 3, std::nullopt},
      {"rpc", {{"quantile", "0.5"}}, 0.2, std::nullopt},
      {"node_vmstat_pgfault", {}, 7, std::nullopt},
      {"wait_seconds_bucket", {{"le", "+Inf"}}, 4, std::nullopt},
      {"rpc_sum", {}, 9, std::nullopt},
      {"rpc_bucket", {}, 1, std::nullopt},  // a summary has no buckets: a name of its own
      {"wait_seconds_sum", {}, 5.5, std::nullopt},
      {"wait_seconds_count", {}, 4, std::nullopt},
      {"rpc_count", {}, 30, std::nullopt},
      {"jobs_total", {}, 2, std::nullopt},
      {"other_total", {}, 1, std::nullopt},
      {"other", {}, 1, std::nullopt},
  };
  std::string text;
  ASSERT_FALSE(writeExposition(text, series, describe));
  // jobs_total is declared a gauge, which overrides its _total suffix, and node_vmstat_pgfault is
  // written as untyped. A histogram gathers its _bucket, _sum and _count series under the base
  // name, and a summary gathers its plain, _sum and _count series. Families come in order of first
  // appearance, with HELP before TYPE.
  EXPECT_EQ(text,
            "# TYPE wait_seconds histogram\n"
            "wait_seconds_bucket{le=\"1\"} 3\n"
            "wait_seconds_bucket{le=\"+Inf\"} 4\n"
            "wait_seconds_sum 5.5\n"
            "wait_seconds_count 4\n"
            "# HELP rpc RPC latency.\n"
            "# TYPE rpc summary\n"
            "rpc{quantile=\"0.5\"} 0.2\n"
            "rpc_sum 9\n"
            "rpc_count 30\n"
            "# HELP node_vmstat_pgfault A \\\\ field\\nhere\n"
            "# TYPE node_vmstat_pgfault untyped\n"
            "node_vmstat_pgfault 7\n"
            "# TYPE rpc_bucket gauge\n"
            "rpc_bucket 1\n"
            "# HELP jobs_total Declared a gauge.\n"
            "# TYPE jobs_total gauge\n"
            "jobs_total 2\n"
            "# TYPE other_total counter\n"
            "other_total 1\n"
            "# TYPE other gauge\n"
            "other 1\n");
  // What is written parses back with the same families.
  auto parsed = parseExposition(text, Limits{});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->series.size(), series.size());
  // There are seven families, one per TYPE line written. families[2] equals the table entry, so
  // the escaped HELP text decodes back to its original backslash and newline.
  ASSERT_EQ(parsed->families.size(), 7u);
  EXPECT_EQ(parsed->families[0], (Family{"wait_seconds", MetricType::kHistogram, std::nullopt}));
  EXPECT_EQ(parsed->families[2], known.at("node_vmstat_pgfault"));
}

}  // namespace
}  // namespace halvern::exposition
