/*
 * Tests of the textfile collector, which reads the regular .prom files of one directory in name
 * order and returns their series with a trailing halvern_textfile_scrape_error gauge. A file that
 * fails to parse or breaks a bound is left out whole, with one warning naming file and line, while
 * the other files are still read. Warnings are capped per collection, and the same failure on one
 * collector is warned once across collections. FakeWorker stands in for the worker and the budget
 * timer, to check that collectAsync only hands the work off the loop, gives up past its budget,
 * drops late results and stops on cancel.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "collector/textfile_collector.h"
#include "series_matchers.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using test::TestLog;

// Every batch is expected to end with the gauge, so its value is the last sample. -1 marks an
// empty batch after the failed expectation, so the code never indexes past the end.
double scrapeError(const MetricBatch& batch) {
  EXPECT_FALSE(batch.empty());
  if (batch.empty()) return -1;
  EXPECT_EQ(test::metricName(batch.back()), "halvern_textfile_scrape_error");
  return batch.back().samples[0].value;
}

// Builds a new collector per call, so no warning state carries over between calls.
MetricBatch collect(const CollectorEnv& env, const std::string& dir, TextfileOptions options = {}) {
  TextfileCollector collector(env, dir, options);
  return collector.collectTextfileMetrics();
}

TEST(TextfileCollector, SeriesAsWrittenPlusInstanceAndJob) {
  test::TempDir dir;
  dir.write("b.prom",
            "# HELP backup_last_success_seconds Last good backup.\n"
            "# TYPE backup_last_success_seconds gauge\n"
            "backup_last_success_seconds{target=\"db \\\"main\\\"\",site=\"x\",empty=\"\"} 1.7e9\n"
            "apt_upgrades_pending 4\n");
  // a.prom sorts first, so its series lead the batch.
  dir.write("a.prom", "raid_ok{md=\"md0\",instance=\"other\"} 1\n");
  // Only .prom files are read, so this file adds nothing.
  dir.write("ignored.txt", "not_read 1\n");
  TestLog log;
  MetricBatch batch = collect(test::testEnv(log), dir.str());
  // Three series from the files plus the gauge.
  ASSERT_EQ(batch.size(), 4u);
  // Files in name order, series in file order; names taken as written, without the prefix.
  EXPECT_EQ(test::metricNames(batch),
            (std::vector<std::string>{"raid_ok", "backup_last_success_seconds",
                                      "apt_upgrades_pending", "halvern_textfile_scrape_error"}));
  // A label the agent sets itself is kept under another name.
  test::expectShape(batch[0], {"md", "exported_instance"});
  EXPECT_EQ(test::label(batch[0], "exported_instance"), "other");
  // An empty label value is no label, as in Prometheus.
  test::expectShape(batch[1], {"target", "site"});
  EXPECT_EQ(batch[1].labels[1], (Label{"target", "db \"main\""}));
  // The timestamp comes from the fixed test clock, not from the file.
  EXPECT_EQ(batch[1].samples[0], (Sample{1.7e9, test::kFixedMillis}));
  EXPECT_EQ(batch[2].samples[0], (Sample{4, test::kFixedMillis}));
  EXPECT_EQ(scrapeError(batch), 0.0);
  EXPECT_TRUE(log.sink.entries().empty());
}

// a.prom always parses, so each case checks that the failure in b.prom removes only b.prom's
// series.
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
      {"a client-side timestamp", "ok 1\nts 4 1700000000123\n", "Failed to parse textfile",
       "line 2: client-side timestamps are not supported"},
      {"a label name starting with two underscores", "ok{__meta=\"x\"} 1\n",
       "Failed to parse textfile", "line 1: label name \"__meta\" is reserved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.write("a.prom", "good 1\n");
    dir.write("b.prom", c.text);
    const std::string file = (dir.path() / "b.prom").string();
    TestLog log;
    // Bounds small enough to reach: 100 bytes per file and 3 series across the directory. good
    // from a.prom plus ok, ok2 and ok3 makes four, one past the bound.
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
    // The warning must be the only log entry.
    EXPECT_EQ(log.sink.entries().size(), 1u);
  }
}

TEST(TextfileCollector, OnlyRegularFilesAreRead) {
  test::TempDir dir;
  dir.write("ok.prom", "ok 1\n");
  // A directory whose name ends in .prom must be skipped.
  std::filesystem::create_directory(dir.path() / "sub.prom");
  // Opened for reading, a FIFO without a writer would block the collection.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.prom").c_str(), 0600), 0);
  // A symlink that resolves to a directory must be skipped too.
  std::filesystem::create_symlink(dir.path() / "sub.prom", dir.path() / "link.prom");
  TestLog log;
  MetricBatch batch = collect(test::testEnv(log), dir.str());
  EXPECT_EQ(test::metricNames(batch),
            (std::vector<std::string>{"ok", "halvern_textfile_scrape_error"}));
  EXPECT_EQ(scrapeError(batch), 0.0);
  EXPECT_TRUE(log.sink.entries().empty());
}

// A missing directory leaves only the gauge, set to 1, and a warning naming the directory.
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
  // The second collection counts the error again but must not warn again.
  EXPECT_EQ(scrapeError(collector.collectTextfileMetrics()), 1.0);
  EXPECT_EQ(log.sink.withMessage("Failed to parse textfile").size(), 1u);
  // Fixed, the file is read again and the gauge says so.
  dir.write("bad.prom", "good 1\n");
  // The same collector picks up the fixed file on its next collection.
  MetricBatch batch = collector.collectTextfileMetrics();
  EXPECT_EQ(test::metricNames(batch),
            (std::vector<std::string>{"good", "halvern_textfile_scrape_error"}));
  EXPECT_EQ(scrapeError(batch), 0.0);
}

TEST(TextfileCollector, ASeriesPastTheLabelBoundsIsRefusedNamingFileAndLine) {
  // 100,000 labels (about 1 MB) on one line: refused at the 1,001st label, without reading on.
  std::string huge = "ok 1\nhuge{";
  for (int i = 0; i < 100000; ++i) huge += "l" + std::to_string(i) + "=\"v\",";
  huge += "} 1\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"100,000 labels", huge, "line 2: more than 1000 labels in one series"},
      {"17 KiB of label bytes", "ok 1\n\nbig{a=\"" + std::string(17 * 1024, 'x') + "\"} 1\n",
       "line 3: labels of one series longer than 16384 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.write("a.prom", c.text);
    // b.prom sorts after the refused file and must still be read.
    dir.write("b.prom", "good 1\n");
    TestLog log;
    // 2 << 20 is 2,097,152 bytes, room for the roughly 1 MB line, so only the label bounds can
    // refuse it.
    MetricBatch batch = collect(test::testEnv(log), dir.str(), {.maxFileBytes = 2 << 20});
    EXPECT_EQ(test::metricNames(batch),
              (std::vector<std::string>{"good", "halvern_textfile_scrape_error"}));
    EXPECT_EQ(scrapeError(batch), 1.0);
    auto warned = log.sink.withMessage("Failed to parse textfile");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("file"), (dir.path() / "a.prom").string());
    EXPECT_EQ(warned[0].field("error"), c.error);
  }
}

// instance would become exported_instance, which is already taken, so it gets one more exported_
// prefix. job becomes exported_job, which is free.
TEST(TextfileCollector, TargetLabelsAreRenamedWithoutAClash) {
  test::TempDir dir;
  dir.write("a.prom",
            "m{instance=\"i\",exported_instance=\"e\",job=\"j\",exported_exported_job=\"x\"} 1\n");
  TestLog log;
  MetricBatch batch = collect(test::testEnv(log), dir.str());
  ASSERT_EQ(batch.size(), 2u);
  // Each renamed label keeps the place its original held.
  test::expectShape(batch[0], {"exported_exported_instance", "exported_instance", "exported_job",
                               "exported_exported_job"});
  EXPECT_EQ(test::label(batch[0], "exported_exported_instance"), "i");
  EXPECT_EQ(test::label(batch[0], "exported_instance"), "e");
  EXPECT_EQ(test::label(batch[0], "exported_job"), "j");
  EXPECT_EQ(test::label(batch[0], "exported_exported_job"), "x");
  EXPECT_EQ(scrapeError(batch), 0.0);
}

TEST(TextfileCollector, ManyBadFilesWriteABoundedLogAndGoodFilesAreStillRead) {
  test::TempDir dir;
  for (int i = 0; i < 500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "bad%03d.prom", i);
    dir.write(name, "bad{\n");
  }
  dir.write("aa.prom", "first 1\n");
  dir.write("zz.prom", "last 1\n");  // sorts after every bad file
  TestLog log;
  TextfileCollector collector(test::testEnv(log), dir.str());
  // Three rounds on one collector, so later collections, whose failures repeat, must be capped the
  // same way.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    log.sink.clear();
    MetricBatch batch = collector.collectTextfileMetrics();
    EXPECT_EQ(test::metricNames(batch),
              (std::vector<std::string>{"first", "last", "halvern_textfile_scrape_error"}));
    EXPECT_EQ(scrapeError(batch), 1.0);
    const auto entries = log.sink.entries();
    // Ten warnings naming their files, and one that counts the rest.
    ASSERT_EQ(entries.size(), 11u);
    std::set<std::string> files;
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(entries[i].message, "Failed to parse textfile");
      files.insert(entries[i].field("file").value_or(""));
    }
    EXPECT_EQ(files.size(), 10u) << "one warning per file";
    EXPECT_EQ(entries[10].message, "Textfile warnings held back");
    EXPECT_EQ(entries[10].level, LogLevel::Warn);
    EXPECT_EQ(entries[10].field("directory"), dir.str());
    // 500 files failed, ten were named above and 490, the rest, are counted here.
    EXPECT_EQ(entries[10].field("failed"), "500");
    EXPECT_EQ(entries[10].field("repeated"), "490");
  }
}

// ---------------------------------------------------------------------------------------------
// Collections off the scheduler, within a budget

// Holds the work handed off the scheduler until the test runs it, and the budget timers until
// the test fires them.
struct FakeWorker {
  // Work passed to runBlocking, kept until the test runs it with runJob.
  std::vector<std::function<void()>> jobs;
  struct Timer {
    Duration delay;
    std::function<void()> fn;
    // Shared with the cancel function handed to the collector, so the flag stays reachable after
    // the timers vector reallocates.
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
  };
  std::vector<Timer> timers;

  // Must be called before the collector is built from these options.
  void install(TextfileOptions& options) {
    options.runBlocking = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    options.startTimer = [this](Duration delay, std::function<void()> fn) {
      timers.push_back({delay, std::move(fn)});
      // Captures a copy of the shared flag, not a reference into timers, because a later push_back
      // may move the element.
      return std::function<void()>([c = timers.back().cancelled] { *c = true; });
    };
  }
  void runJob(std::size_t i) {
    // Runs the job on the test thread, standing in for the worker.
    jobs.at(i)();
    test::testLoop().call([] {});  // the completion it posted has run
  }
  void fire(std::size_t i) {
    // Fires on the loop, as a real timer would, and skips timers the collector cancelled.
    test::testLoop().call([&] {
      if (!*timers.at(i).cancelled) timers.at(i).fn();
    });
  }
};

TEST(TextfileCollector, ASlowCollectionNeverHoldsTheSchedulerAndIsSkippedPastItsBudget) {
  test::TempDir dir;
  dir.write("a.prom", "a 1\n");
  TestLog log;
  CollectorEnv env = test::testEnv(log);
  // With a 10 s interval, the budget timer is expected at 9 s.
  env.interval = std::chrono::seconds(10);
  FakeWorker worker;
  TextfileOptions options;
  worker.install(options);
  auto collector = std::make_unique<TextfileCollector>(env, dir.str(), options);
  std::vector<MetricBatch> done;
  auto collectOnLoop = [&] {
    test::testLoop().call([&] {
      // Dereferences the batch, so every completion in this test is expected to carry one.
      collector->collectAsync([&](std::optional<MetricBatch> b) { done.push_back(*b); });
    });
  };

  // The scheduler only hands the work over: nothing is read or parsed on it, however long the
  // reading takes, so every other collector's collections go on meanwhile.
  collectOnLoop();
  ASSERT_EQ(worker.jobs.size(), 1u);
  ASSERT_EQ(worker.timers.size(), 1u);
  EXPECT_EQ(worker.timers[0].delay, std::chrono::seconds(9));
  EXPECT_TRUE(done.empty());

  // Past the budget: scrape error 1 alone, one warning.
  worker.fire(0);
  // The budget ran out before the job ran, so the collection completes without the file's series.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(test::metricNames(done[0]), std::vector<std::string>{"halvern_textfile_scrape_error"});
  EXPECT_EQ(scrapeError(done[0]), 1.0);
  const auto warned =
      log.sink.withMessage("Textfile collection took longer than its budget, skipped");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, LogLevel::Warn);
  EXPECT_EQ(warned[0].field("directory"), dir.str());

  // The next collection finds the first still reading: skipped at once, no second reader.
  collectOnLoop();
  // No second job is queued while the first is still outstanding.
  EXPECT_EQ(worker.jobs.size(), 1u);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(scrapeError(done[1]), 1.0);

  // The late result is thrown away.
  worker.runJob(0);
  // The first job's late result must not produce another completion.
  EXPECT_EQ(done.size(), 2u);

  // A collection within its budget: its series, and the timer is stopped.
  collectOnLoop();
  ASSERT_EQ(worker.jobs.size(), 2u);
  worker.runJob(1);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(test::metricNames(done[2]),
            (std::vector<std::string>{"a", "halvern_textfile_scrape_error"}));
  EXPECT_EQ(scrapeError(done[2]), 0.0);
  // Finishing within the budget cancels its timer, so firing it afterwards does nothing.
  EXPECT_TRUE(*worker.timers[1].cancelled);
  worker.fire(1);
  EXPECT_EQ(done.size(), 3u);

  // A stop gives the collection under way up: nothing comes after it.
  collectOnLoop();
  // Cancel on the loop while the third job is outstanding, so neither its result nor its timer may
  // complete it.
  test::testLoop().call([&] { collector->cancel(); });
  worker.runJob(2);
  worker.fire(2);
  EXPECT_EQ(done.size(), 3u);
  // The collector is destroyed on the loop, the thread that used it.
  test::testLoop().call([&] { collector.reset(); });
}

// Uses the real worker and loop. popFor waits up to 30 s for the first collection after start.
TEST(TextfileCollector, CollectsInItsLoopOnTheSharedWorker) {
  test::TempDir dir;
  dir.write("a.prom", "a 1\n");
  TestLog log;
  test::QueueSink queue;
  auto collector = NewTextfileCollector(test::testEnv(log), dir.str());
  collector->setSink(&queue);
  collector->start();
  std::optional<MetricBatch> batch = queue.popFor(std::chrono::seconds(30));
  // Stopped before the assertions, so a failed assertion does not leave the collector running.
  collector->stop();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(test::metricNames(*batch),
            (std::vector<std::string>{"a", "halvern_textfile_scrape_error"}));
}

}  // namespace
}  // namespace halvern
