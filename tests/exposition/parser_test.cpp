/*
 * Checks parseExposition, which turns exposition text into a list of series plus the families
 * declared by HELP and TYPE comments, or into one error whose text names the offending line. The
 * tests feed it a fixture file, tables of accepted and refused spellings, and texts sized exactly
 * at and one step past the Limits they pass in. Each call stands alone: it takes a text and a
 * Limits value, and the test checks ok(), error().text(), series and families. Series are compared
 * with ==, so label order and timestamps must match as well as names and values.
 */
#include "exposition/parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace halvern::exposition {
namespace {

// Reads in binary mode so that line ends and raw bytes reach the parser unchanged. If the file
// cannot be opened, the stream's fail bit is set, the expectation fails with the fixture's name,
// and an empty string is returned.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(HALVERN_FIXTURES) + "/textfile/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << name;
  return text.str();
}

// The timestamp defaults to none, which matches samples that were written without one.
Series series(std::string name, std::vector<Label> labels, double value,
              std::optional<std::int64_t> ts = std::nullopt) {
  return Series{std::move(name), std::move(labels), value, ts};
}

TEST(ParseExposition, FixtureFileWithEveryPartOfTheFormat) {
  // Default Limits are used, so the whole fixture must fit the default bounds on size, series and
  // labels.
  auto parsed = parseExposition(fixture("node.prom"), Limits{});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const std::vector<Series>& got = parsed->series;
  ASSERT_EQ(got.size(), 11u);
  const std::string backup = "backup_last_success_timestamp_seconds";
  // got[0] and got[1] share a name but list their labels in opposite orders. Comparing each with
  // series() in that order shows that the parser keeps labels as written rather than sorting them.
  // got[1] carries a value of 1702500000 and a separate millisecond timestamp of 1702500000123.
  EXPECT_EQ(got[0], series(backup, {{"job", "backup"}, {"target", "/srv/data"}}, 1.7025e9));
  EXPECT_EQ(got[1], series(backup, {{"target", "C:\\Backups\\"}, {"job", "backup"}}, 1702500000,
                           1702500000123));
  EXPECT_EQ(got[2], series("apt_upgrades_pending",
                           {{"arch", "amd64"}, {"origin", "Debian:bookworm/stable"}}, 3));
  // The expected value holds a real quote and a real newline, so escapes in label values are
  // decoded on the way in.
  EXPECT_EQ(got[3], series("apt_upgrades_pending",
                           {{"arch", "all"}, {"origin", "Debian \"security\"\nline"}}, 0));
  EXPECT_EQ(got[4].name, "raid_degraded");
  EXPECT_TRUE(got[4].labels.empty());
  // NaN never equals itself, so this sample is checked field by field instead of with series().
  EXPECT_TRUE(std::isnan(got[4].value));
  EXPECT_EQ(got[5], series("smart_temperature_celsius", {{"disk", "sda"}}, INFINITY, -5));
  EXPECT_EQ(got[6], series("smart_temperature_celsius", {{"disk", "sdb"}}, -INFINITY));
  // Indices 8 and 10 show that the +Inf bucket and the _count line stay separate series under
  // their own full names; indices 7 and 9 are not checked.
  EXPECT_EQ(got[8], series("request_duration_seconds_bucket", {{"le", "+Inf"}}, 15));
  EXPECT_EQ(got[10], series("request_duration_seconds_count", {}, 15));

  // Only four families are expected, although the samples name more metrics, such as
  // smart_temperature_celsius. Each family carries the base name, so the _bucket and _count series
  // fall under request_duration_seconds. The expected HELP text holds one backslash and a real
  // newline, so HELP escapes are decoded too.
  const std::vector<Family> families = {
      {backup, MetricType::kGauge, "When the last backup finished, in \\ Unix time.\nSecond line."},
      {"apt_upgrades_pending", MetricType::kGauge, std::nullopt},
      {"raid_degraded", MetricType::kUntyped, std::nullopt},
      {"request_duration_seconds", MetricType::kHistogram, "Latency."},
  };
  EXPECT_EQ(parsed->families, families);
}

TEST(ParseExposition, AcceptedSpellings) {
  struct Case {
    const char* name;
    const char* text;
    Series want;
  };
  // Each text must yield exactly one series. "#TYPE" with no blank after the hash is an ordinary
  // comment, not a type declaration. A HELP line after its samples is accepted here, while a late
  // TYPE line is refused in the next test.
  const Case cases[] = {
      {"no final line end", "a 1", series("a", {}, 1)},
      {"colons in the name, empty braces", "a:b_c{} 2\n", series("a:b_c", {}, 2)},
      {"no blank after the braces", "a{x=\"1\"}3\n", series("a", {{"x", "1"}}, 3)},
      {"empty label value", "a{x=\"\"} 1\n", series("a", {{"x", ""}}, 1)},
      {"bytes kept as they are", "a{x=\"\xff\x01\"} 1\n", series("a", {{"x", "\xff\x01"}}, 1)},
      {"exponent and signs", "a -1.5e-3 +42\n", series("a", {}, -1.5e-3, 42)},
      {"leading dot", "a .5\n", series("a", {}, 0.5)},
      {"negative timestamp", "a 1 -1\n", series("a", {}, 1, -1)},
      {"Inf without a sign, any case", "a inf\n", series("a", {}, INFINITY)},
      {"Infinity spelt out", "a -Infinity\n", series("a", {}, -INFINITY)},
      {"trailing blanks", "a 1 2 \t\n", series("a", {}, 1, 2)},
      {"comments and blank lines", "#\n# other words\n\n  \n#TYPE a counter\na 1\n",
       series("a", {}, 1)},
      {"HELP after the samples", "a 1\n# HELP a late\n", series("a", {}, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseExposition(c.text, Limits{});
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    ASSERT_EQ(parsed->series.size(), 1u);
    EXPECT_EQ(parsed->series[0], c.want);
  }
}

TEST(ParseExposition, MalformedLinesNameTheLine) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // A comma may end the label list, so after two commas the next name is empty and is reported as
  // invalid. The same series with its labels in another order is still a duplicate: the duplicate
  // check ignores label order, even though parsed labels keep it.
  const Case cases[] = {
      {"name starts with a digit", "1a 1\n", "line 1: invalid metric name"},
      {"dash in the name", "a-b 1\n", "line 1: invalid metric name"},
      {"no name", "{x=\"1\"} 1\n", "line 1: invalid metric name"},
      {"no value", "a\n", "line 1: missing value"},
      {"no value after labels", "ok 1\na{x=\"1\"}\n", "line 2: missing value"},
      {"value is a word", "a one\n", "line 1: invalid value"},
      {"decimal comma", "a 1,5\n", "line 1: invalid value"},
      {"signed NaN", "a -NaN\n", "line 1: invalid value"},
      {"NaN with a payload", "a nan(1)\n", "line 1: invalid value"},
      {"hexadecimal value", "a 0x10\n", "line 1: invalid value"},
      {"value out of range", "a 1e999\n", "line 1: invalid value"},
      {"carriage return", "a 1\r\n", "line 1: invalid value"},
      {"fractional timestamp", "a 1 1.5\n", "line 1: invalid timestamp"},
      {"timestamp beyond 64 bits", "a 1 9223372036854775808\n", "line 1: invalid timestamp"},
      {"text after the timestamp", "a 1 2 3\n", "line 1: unexpected text after the timestamp"},
      {"label name starts with a digit", "a{1x=\"1\"} 1\n", "line 1: invalid label name"},
      {"colon in a label name", "a{x:y=\"1\"} 1\n", "line 1: invalid label name"},
      {"reserved label name", "a{__name__=\"b\"} 1\n",
       "line 1: label name \"__name__\" is reserved (it starts with \"__\")"},
      {"any label name starting with two underscores", "a{x=\"1\",__meta=\"b\"} 1\n",
       "line 1: label name \"__meta\" is reserved (it starts with \"__\")"},
      {"label name twice", "a{x=\"1\",x=\"2\"} 1\n", "line 1: duplicate label name \"x\""},
      {"no equals sign", "a{x \"1\"} 1\n", "line 1: expected '=' after label name"},
      {"unquoted label value", "a{x=1} 1\n", "line 1: expected '\"' to start the label value"},
      {"single-quoted label value", "a{x='1'} 1\n",
       "line 1: expected '\"' to start the label value"},
      {"unterminated label value", "a{x=\"1} 1\n", "line 1: label value not terminated"},
      {"backslash at the end", "a{x=\"1\\", "line 1: label value not terminated"},
      {"unknown escape", "a{x=\"\\t\"} 1\n", "line 1: invalid escape sequence in label value"},
      {"missing comma", "a{x=\"1\" y=\"2\"} 1\n", "line 1: expected ',' or '}' after label value"},
      {"unclosed braces", "a{x=\"1\"\n", "line 1: expected ',' or '}' after label value"},
      {"two commas", "a{x=\"1\",,} 1\n", "line 1: invalid label name"},
      {"same series twice", "a{x=\"1\",y=\"2\"} 1\n\na{y=\"2\",x=\"1\"} 2\n",
       "line 3: duplicate series of \"a\""},
      {"HELP without a name", "# HELP\n", "line 1: invalid metric name in comment"},
      {"TYPE with a bad name", "# TYPE 9a counter\n", "line 1: invalid metric name in comment"},
      {"unknown type", "# TYPE a timer\n", "line 1: unknown metric type"},
      {"type in capitals", "# TYPE a Counter\n", "line 1: unknown metric type"},
      {"no type", "# TYPE a\n", "line 1: unknown metric type"},
      {"text after the type", "# TYPE a gauge x\n",
       "line 1: unexpected text after the metric type"},
      {"second TYPE", "# TYPE a gauge\n# TYPE a gauge\n",
       "line 2: second TYPE line for metric name \"a\""},
      {"TYPE after samples", "a 1\n# TYPE a gauge\n",
       "line 2: TYPE line for metric name \"a\" after its samples"},
      {"second HELP", "# HELP a x\n# HELP a y\n", "line 2: second HELP line for metric name \"a\""},
      {"unknown escape in HELP", "# HELP a tab\\t\n",
       "line 1: invalid escape sequence in HELP text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseExposition(c.text, Limits{});
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text(), c.want);
  }
}

TEST(ParseExposition, LimitsOnSizeAndSeries) {
  const std::string three = "a 1\nb 2\nc 3\n";  // 12 bytes
  EXPECT_TRUE(parseExposition(three, Limits{.maxBytes = 12, .maxSeries = 3}).ok());

  auto big = parseExposition(three, Limits{.maxBytes = 11, .maxSeries = 3});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "text larger than 11 bytes");

  auto many = parseExposition(three, Limits{.maxBytes = 12, .maxSeries = 2});
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().text(), "line 3: more than 2 series");

  auto none = parseExposition("# only comments\n", Limits{.maxBytes = 100, .maxSeries = 0});
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->series.empty());
}

// A line of one series `m{l0="v",l1="v",...}` with `labels` labels of `valueBytes` bytes each.
std::string seriesWith(std::size_t labels, std::size_t valueBytes, const std::string& tail = "") {
  // Every label, the last included, is followed by a comma, so passing cases also show that a
  // trailing comma before the closing brace is accepted. `tail` goes after that last comma.
  std::string line = "m{";
  for (std::size_t i = 0; i < labels; ++i) {
    line += "l" + std::to_string(i) + "=\"" + std::string(valueBytes, 'v') + "\",";
  }
  return line + tail + "} 1\n";
}

// The byte bound counts each label's name as well as its value. Two labels of 8,191 bytes hold
// 16,382 value bytes, under the bound, but with the names l0 and l1 they come to 16,386, over it.
// The error cases that start with an ok line check that the reported line number is the long
// line's.
TEST(ParseExposition, BoundsOnOneSeriesAndWhatTheCallerAccepts) {
  struct Case {
    const char* name;
    std::string text;
    Limits limits;
    std::string want;        // the error, or empty when the text parses
    std::size_t labels = 0;  // of the parsed series
  };
  // Only timestamps and dropEmptyLabels change; the other bounds keep their defaults.
  const Limits textfile{.timestamps = false, .dropEmptyLabels = true};
  // Under textfile, a{x=""} duplicates a plain a, because empty values are dropped before series
  // are compared. x="" and x="1" still clash as duplicate names, so names are checked before empty
  // values are dropped.
  const Case cases[] = {
      {"1,000 labels", "ok 1\n" + seriesWith(1000, 1), Limits{}, "", 1000},
      {"1,001 labels", "ok 1\n" + seriesWith(1001, 1), Limits{},
       "line 2: more than 1000 labels in one series"},
      // "l0" + 16,382 bytes: exactly 16 KiB; one byte more is refused.
      {"16 KiB of label bytes", seriesWith(1, 16 * 1024 - 2), Limits{}, "", 1},
      {"one byte past 16 KiB", seriesWith(1, 16 * 1024 - 1), Limits{},
       "line 1: labels of one series longer than 16384 bytes"},
      {"names count too", seriesWith(2, 8 * 1024 - 1), Limits{},
       "line 1: labels of one series longer than 16384 bytes"},
      {"a value far past the bound", seriesWith(1, 900 * 1024), Limits{},
       "line 1: labels of one series longer than 16384 bytes"},
      {"smaller bounds of the caller", seriesWith(3, 1), Limits{.maxLabels = 2},
       "line 1: more than 2 labels in one series"},
      {"timestamps where refused", "a 1\nb 2 1700000000000\n", textfile,
       "line 2: client-side timestamps are not supported"},
      {"empty values dropped", "a{x=\"\",y=\"1\",z=\"\"} 1\n", textfile, "", 1},
      {"empty values kept", "a{x=\"\",y=\"1\"} 1\n", Limits{}, "", 2},
      {"an empty value names the same series as no label", "a 1\na{x=\"\"} 2\n", textfile,
       "line 2: duplicate series of \"a\""},
      {"a name given twice, empty or not", "a{x=\"\",x=\"1\"} 1\n", textfile,
       "line 1: duplicate label name \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseExposition(c.text, c.limits);
    // An empty want means success. Then only the label count of the last series is checked, which
    // is the long series in the cases that start with an ok line.
    if (!c.want.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed->series.back().labels.size(), c.labels);
  }
}

TEST(ParseExposition, ManyLabelsInOneLineCostNoMoreThanSorting) {
  // 100,000 distinct labels with the last one repeating the first: found however far apart.
  // Checked pairwise this takes minutes; sorted, milliseconds.
  const Limits loose{.maxBytes = 64 << 20, .maxLabels = 200000, .maxLabelBytes = 64 << 20};
  // The count and byte bounds are raised far above the defaults so that no limit refuses the line
  // before the duplicate check reaches it.
  auto parsed = parseExposition(seriesWith(100000, 1, "l0=\"again\""), loose);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().text(), "line 1: duplicate label name \"l0\"");
  // Names such as l1 and l10 share prefixes. With no repeat, all 100,000 labels must come through
  // without a false duplicate.
  auto fine = parseExposition(seriesWith(100000, 1), loose);
  ASSERT_TRUE(fine.ok()) << fine.error().text();
  EXPECT_EQ(fine->series[0].labels.size(), 100000u);
}

}  // namespace
}  // namespace halvern::exposition
