#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "collector/textfile_collector.h"
#include "series_matchers.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using test::TestLog;

double scrapeError(const MetricBatch& batch) {
  EXPECT_FALSE(batch.empty());
  if (batch.empty()) return -1;
  EXPECT_EQ(test::metricName(batch.back()), "halvern_textfile_scrape_error");
  return batch.back().samples[0].value;
}

MetricBatch collect(const CollectorEnv& env, const std::string& dir, TextfileOptions options = {}) {
  TextfileCollector collector(env, dir, options);
  return collector.collectTextfileMetrics();
}

TEST(TextfileCollector, SeriesAsWrittenPlusInstanceAndJob) {
  test::TempDir dir;
  dir.write("b.prom",
            "# HELP backup_last_success_seconds Last good backup.\n"
            "# TYPE backup_last_success_seconds gauge\n"
            "backup_last_success_seconds{target=\"db \\\"main\\\"\",site=\"x\"} 1.7e9\n"
            "apt_upgrades_pending 4 1700000000123\n");
  dir.write("a.prom", "raid_ok{md=\"md0\",instance=\"other\"} 1\n");
  dir.write("ignored.txt", "not_read 1\n");
  TestLog log;
  MetricBatch batch = collect(test::testEnv(log), dir.str());
  ASSERT_EQ(batch.size(), 4u);
  // Files in name order, series in file order; names taken as written, without the prefix.
  EXPECT_EQ(test::metricNames(batch),
            (std::vector<std::string>{"raid_ok", "backup_last_success_seconds",
                                      "apt_upgrades_pending", "halvern_textfile_scrape_error"}));
  // A label the agent sets itself is kept under another name.
  test::expectShape(batch[0], {"md", "exported_instance"});
  EXPECT_EQ(test::label(batch[0], "exported_instance"), "other");
  test::expectShape(batch[1], {"target", "site"});
  EXPECT_EQ(batch[1].labels[1], (Label{"target", "db \"main\""}));
  EXPECT_EQ(batch[1].samples[0], (Sample{1.7e9, test::kFixedMillis}));
  // A written timestamp stays.
  EXPECT_EQ(batch[2].samples[0], (Sample{4, 1700000000123}));
  EXPECT_EQ(scrapeError(batch), 0.0);
  EXPECT_TRUE(log.sink.entries().empty());
}

TEST(TextfileCollector, AFileThatFailsIsLeftOutWholeWithOneWarningNamingFileAndLine) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
    std::string error;  // a part of the logged reason
  };
  const Case cases[] = {
      {"label value without closing quote", "ok 1\nbad{a=\"x} 1\n", "Failed to parse textfile",
       "line 2: "},
      {"value not a number", "ok 1\nbad 12abc\n", "Failed to parse textfile", "line 2: "},
      {"invalid metric name", "1bad 1\n", "Failed to parse textfile", "line 1: "},
      {"unknown type", "# TYPE ok summarised\nok 1\n", "Failed to parse textfile", "line 1: "},
      {"same series twice", "ok{a=\"1\"} 1\nok{a=\"1\"} 2\n", "Failed to parse textfile",
       "line 2: "},
      {"label named twice", "ok{a=\"1\",a=\"2\"} 1\n", "Failed to parse textfile", "line 1: "},
      {"larger than the bound", "ok 1\n" + std::string(200, '#') + "\n", "Failed to parse textfile",
       "larger than 100 bytes"},
      {"a series of an earlier file", "good 1\n", "Failed to parse textfile",
       "given in an earlier file too"},
      {"beyond the directory's series bound", "ok 1\nok2 1\nok3 1\n", "Failed to parse textfile",
       "more than 3 series"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.write("a.prom", "good 1\n");
    dir.write("b.prom", c.text);
    const std::string file = (dir.path() / "b.prom").string();
    TestLog log;
    const TextfileOptions small{.maxFileBytes = 100, .maxSeries = 3};
    MetricBatch batch = collect(test::testEnv(log), dir.str(), small);
    // a.prom stays; nothing of b.prom is sent.
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(test::metricName(batch[0]), "good");
    EXPECT_EQ(scrapeError(batch), 1.0);
    auto warned = log.sink.withMessage(c.message);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, LogLevel::Warn);
    EXPECT_EQ(warned[0].field("file"), file);
    const std::string error = warned[0].field("error").value_or("");
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(log.sink.entries().size(), 1u);
  }
}

TEST(TextfileCollector, OnlyRegularFilesAreRead) {
  test::TempDir dir;
  dir.write("ok.prom", "ok 1\n");
  std::filesystem::create_directory(dir.path() / "sub.prom");
  // Opened for reading, a FIFO without a writer would block the collection.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.prom").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.path() / "sub.prom", dir.path() / "link.prom");
  TestLog log;
  MetricBatch batch = collect(test::testEnv(log), dir.str());
  EXPECT_EQ(test::metricNames(batch),
            (std::vector<std::string>{"ok", "halvern_textfile_scrape_error"}));
  EXPECT_EQ(scrapeError(batch), 0.0);
  EXPECT_TRUE(log.sink.entries().empty());
}

TEST(TextfileCollector, AMissingDirectoryIsAScrapeError) {
  test::TempDir dir;
  TestLog log;
  const std::string missing = (dir.path() / "absent").string();
  MetricBatch batch = collect(test::testEnv(log), missing);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(scrapeError(batch), 1.0);
  auto warned = log.sink.withMessage("Failed to read textfile directory");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("directory"), missing);
}

TEST(TextfileCollector, TheSameFailureIsWarnedOncePerSpanButCountedEveryTime) {
  test::TempDir dir;
  dir.write("bad.prom", "bad{\n");
  TestLog log;
  TextfileCollector collector(test::testEnv(log), dir.str());
  EXPECT_EQ(scrapeError(collector.collectTextfileMetrics()), 1.0);
  EXPECT_EQ(scrapeError(collector.collectTextfileMetrics()), 1.0);
  EXPECT_EQ(log.sink.withMessage("Failed to parse textfile").size(), 1u);
  // Fixed, the file is read again and the gauge says so.
  dir.write("bad.prom", "good 1\n");
  MetricBatch batch = collector.collectTextfileMetrics();
  EXPECT_EQ(test::metricNames(batch),
            (std::vector<std::string>{"good", "halvern_textfile_scrape_error"}));
  EXPECT_EQ(scrapeError(batch), 0.0);
}

}  // namespace
}  // namespace halvern
