#include "collector/filesystem_collector.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "series_matchers.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::TestLog;

// A statfs stand-in: figures or an errno per mount point, calls that block until released, and
// calls that linger to show how many run at once. Shared with the probe threads, which may
// outlive a failing test.
class FakeStatfs : public std::enable_shared_from_this<FakeStatfs> {
 public:
  // What call() answers for one mount point. A default-built Answer reports 1000 blocks of 4096
  // bytes, so a size of 4,096,000 bytes, with the same figures given to any mount point never
  // passed to set().
  struct Answer {
    std::uint64_t blocks = 1000;
    std::uint64_t bfree = 250;
    std::uint64_t bavail = 200;
    long bsize = 4096;
    std::uint64_t files = 65536;
    std::uint64_t ffree = 60000;
    long flags = 0x20;  // the kernel's "flags are valid", nothing else: read-write
    int err = 0;
    bool hang = false;    // blocks until release()
    bool linger = false;  // waits up to a second for more than kStatfsWorkers lingering calls
  };

  // Replaces the whole Answer, so a later set() without .hang clears an earlier hang for later
  // calls. Calls already blocked still wait for release().
  void set(const std::string& mountPoint, Answer a) {
    std::lock_guard lock(mu_);
    answers_[mountPoint] = a;
  }
  // The returned function holds a shared_ptr to the fake, so a probe thread that is still blocked
  // after the fixture is gone keeps it alive. This needs the fake to already be owned by a
  // shared_ptr, as the fixture's make_shared does.
  StatfsFunction fn() {
    return [self = shared_from_this()](const char* path, struct statfs* out) {
      return self->call(path, out);
    };
  }
  // Reading through operator[] records a zero entry for a mount point never called. That entry
  // then shows up in called(), so tests read calls() only for mount points they expect to be
  // called.
  int calls(const std::string& mountPoint) {
    std::lock_guard lock(mu_);
    return calls_[mountPoint];
  }
  std::set<std::string> called() {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const auto& [mp, n] : calls_) out.insert(mp);
    return out;
  }
  int maxLingering() {
    std::lock_guard lock(mu_);
    return maxLingering_;
  }
  std::size_t callingThreads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }
  // Returns false if fewer than n calls are blocked after ten seconds, so a test fails instead of
  // hanging.
  bool waitHanging(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return hanging_ >= n; });
  }
  // released_ is never reset, so every later hanging call returns at once.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // The call is counted before it hangs, so calls() already shows it while it is still blocked.
  // This lets tests check that a stuck mount point is not called a second time.
  int call(const char* path, struct statfs* out) {
    std::unique_lock lock(mu_);
    const std::string mp(path);
    // count() comes first so an unknown mount point gets the default Answer without adding an
    // entry to answers_.
    const Answer a = answers_.count(mp) ? answers_[mp] : Answer{};
    ++calls_[mp];
    threads_.insert(::gettid());  // kernel ids are not reused soon, unlike std::thread::id
    if (a.hang) {
      ++hanging_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      --hanging_;
    }
    if (a.linger) {
      // A lingering call waits a full second unless more than kStatfsWorkers calls linger at once.
      // With a collector that respects its limit, every call waits the full second, and
      // maxLingering_ peaks at exactly the number of calls that ran together.
      maxLingering_ = std::max(maxLingering_, ++lingering_);
      cv_.notify_all();
      cv_.wait_for(lock, 1s, [&] { return lingering_ > kStatfsWorkers; });
      --lingering_;
    }
    // errno is set only on failure, as with the real call, so the collector can turn it into the
    // logged error text.
    if (a.err != 0) {
      errno = a.err;
      return -1;
    }
    *out = {};
    out->f_blocks = a.blocks;
    out->f_bfree = a.bfree;
    out->f_bavail = a.bavail;
    out->f_bsize = a.bsize;
    out->f_files = a.files;
    out->f_ffree = a.ffree;
    out->f_flags = a.flags;
    return 0;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> calls_;
  std::set<pid_t> threads_;
  int hanging_ = 0;
  int lingering_ = 0;
  int maxLingering_ = 0;
  bool released_ = false;
};

// Each entry under /proc/self/task is one live thread of this process.
std::size_t liveThreads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls the task list: a thread that ended leaves it without telling anyone.
bool waitForThreads(std::size_t n) {
  // Polls every 1 ms for up to 10 s. The check is "at most n" so that a runtime thread ending
  // early still counts as settled.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (liveThreads() <= n) return true;
  }
  return false;
}

// Keys by mount point; if a mount point appears twice, the later entry wins.
std::map<std::string, FilesystemStats> byMountPoint(const std::vector<FilesystemStats>& stats) {
  std::map<std::string, FilesystemStats> out;
  for (const auto& s : stats) out[s.labels.mountPoint] = s;
  return out;
}

// A message that lacks the field contributes "?", so a missing field shows up in the compared set
// and is not silently dropped.
std::set<std::string> fieldValues(const TestLog& log, const std::string& message,
                                  const std::string& key) {
  std::set<std::string> out;
  for (const auto& e : log.sink.withMessage(message)) out.insert(e.field(key).value_or("?"));
  return out;
}

// Size, free, avail, files, files_free and readonly.
constexpr std::size_t kSeriesPerMount = 6;

// Short enough for quick tests, long enough for a healthy call on a loaded sanitizer build.
constexpr Duration kShortTimeout = 250ms;

// Messages the stuck-mount handling logs; tests count them and collect their "mountpoint" fields.
constexpr const char* kTimedOut =
    "Mount point timed out, it is being labeled as stuck and will not be monitored";
constexpr const char* kRecovered = "Mount point has recovered, monitoring will resume";
constexpr const char* kUnresponsive = "Mount point is in an unresponsive state";

// Every test here builds its collectors through make(), so each one uses this fixture's fake, proc
// root and queue unless a test reassigns them first.
class FilesystemCollectorTest : public ::testing::Test {
 protected:
  // Some runtimes (the thread sanitizer's) start a helper thread of their own at the first
  // thread creation; let that happen before any baseline is taken.
  static void SetUpTestSuite() {
    // Also starts the shared scheduler thread and a prober worker. Threads created later would
    // otherwise raise the count above the baseline and make TearDown fail.
    std::thread([] {}).join();
    test::testLoop();  // the scheduler's thread, started on first use
    // The prober keeps one worker between collections; let it exist before any baseline too.
    TestLog warm;
    FilesystemLabels root;
    root.mountPoint = "/";
    // A statfs that always succeeds, with a 5 s timeout, so the warm-up cannot hang or leave a
    // stuck mount point behind.
    MountProber::instance().measure(
        {root}, ProbeSettings{[](const char*, struct statfs*) { return 0; }, 5s}, warm.logger);
  }
  void SetUp() override { baseline_ = liveThreads(); }
  // Releasing must come first: a call still blocked in the fake would keep its thread alive, and
  // the wait would then time out.
  void TearDown() override {
    fake->release();
    EXPECT_TRUE(waitForThreads(baseline_)) << "a statfs thread was left behind";
  }

  // A mount table under the temporary proc root: (mount point, type) pairs, device /dev/sdN.
  void writeMounts(const std::vector<std::pair<std::string, std::string>>& mounts) {
    std::string text;
    // Ids start at 20 and each line uses its id as mount id, minor number and device suffix. So
    // the first mount in a table is always /dev/sd20, which the series test checks.
    int id = 20;
    for (const auto& [mp, type] : mounts) {
      // Only the mount point and type vary. The " - " separator comes before the type and the
      // device, as in the kernel's mountinfo format.
      text += std::to_string(id) + " 1 8:" + std::to_string(id) + " / " + mp +
              " rw,relatime shared:1 - " + type + " /dev/sd" + std::to_string(id) + " rw\n";
      ++id;
    }
    proc.write("1/mountinfo", text);
  }

  // stuckTimeout defaults to 5 s, long enough that a healthy fake call is never taken for stuck.
  // The 1 h interval keeps the scheduler from collecting during a test unless start() is called
  // with a shorter one.
  std::unique_ptr<FilesystemCollector> make(TestLog& logTo, Duration stuckTimeout = 5s,
                                            Duration interval = 1h) {
    CollectorEnv env = test::testEnv(logTo, procRoot);
    env.interval = interval;
    env.capacity = 1;  // ignored: the filesystem queue always holds 100
    FilesystemOptions options;
    options.statfs = fake->fn();
    options.stuckTimeout = stuckTimeout;
    auto collector = NewFilesystemCollector(env, std::move(options));
    collector->setSink(&queue);
    return collector;
  }
  std::unique_ptr<FilesystemCollector> make(Duration stuckTimeout = 5s, Duration interval = 1h) {
    return make(log, stuckTimeout, interval);
  }

  test::TempDir proc;
  // Set from proc when the fixture is built; a test that points it elsewhere must do so before
  // calling make().
  std::string procRoot = proc.str();
  TestLog log;
  test::QueueSink queue;  // where every collector `make` builds hands its batches
  std::shared_ptr<FakeStatfs> fake = std::make_shared<FakeStatfs>();
  std::size_t baseline_ = 0;
};

TEST_F(FilesystemCollectorTest, DefaultFiltersOnTheFixtureTable) {
  // The fixture table is read in place of a written one; every mount point kept there gets the
  // fake's default figures.
  procRoot = test::fixtureRoot();
  auto c = make();
  auto stats = c->getStats();
  ASSERT_TRUE(stats.ok()) << stats.error().text();

  const std::set<std::string> measured = {
      "/", "/run", "/boot/efi", "/home", "/mnt/backup disk", "/srv/nfs"};
  EXPECT_EQ(fake->called(), measured);
  std::set<std::string> reported;
  for (const auto& s : *stats) reported.insert(s.labels.mountPoint);
  EXPECT_EQ(reported, measured);
  EXPECT_EQ(
      fieldValues(log, "Ignoring mount point", "mountpoint"),
      (std::set<std::string>{
          "/proc", "/sys", "/dev", "/dev/shm", "/sys/fs/cgroup", "/proc/sys/fs/binfmt_misc",
          "/run/credentials/systemd-sysusers.service", "/var/lib/docker/overlay2/abc/merged"}));
  EXPECT_EQ(fieldValues(log, "Ignoring fs type", "type"), (std::set<std::string>{"squashfs"}));
  // The table of process 1 was there, so the agent's own table was not read.
  EXPECT_EQ(log.sink.count("Reading root mounts failed, falling back to self mounts"), 0u);
}

TEST_F(FilesystemCollectorTest, SeriesCarryBytesAndFailedMountsAreLeftOut) {
  writeMounts({{"/", "ext4"}, {"/gone", "xfs"}, {"/big", "xfs"}});
  // The designated initializer keeps the other figures at their defaults; only the errno differs.
  fake->set("/gone", {.err = ENOENT});
  fake->set("/big", {.blocks = (1ull << 53) + 1,
                     .bfree = 3,
                     .bavail = 2,
                     .bsize = 512,
                     .files = 0,
                     .ffree = 77,
                     .flags = 0x20 | ST_RDONLY});
  auto c = make();
  c->collectAndSend();

  auto batch = queue.tryPop();
  ASSERT_TRUE(batch.has_value());
  // /gone fails and is left out, so two mount points × 6 series = 12, the count both log messages
  // report below.
  ASSERT_EQ(batch->size(), 2 * kSeriesPerMount);
  for (const auto& ts : *batch) {
    test::expectShape(ts, {"device", "mountpoint", "fstype", "device_error"});
    // Today's label order.
    EXPECT_EQ(ts.labels[1].name, "device");
    EXPECT_EQ(ts.labels[2].name, "mountpoint");
    EXPECT_EQ(ts.labels[3].name, "fstype");
  }
  const std::vector<std::string> names = {
      "halvern_filesystem_size_bytes",  "halvern_filesystem_free_bytes",
      "halvern_filesystem_avail_bytes", "halvern_filesystem_files",
      "halvern_filesystem_files_free",  "halvern_filesystem_readonly"};
  auto root = test::findSeries(*batch, names[0], {{"mountpoint", "/"}});
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(test::label(*root, "device"), "/dev/sd20");
  EXPECT_EQ(test::label(*root, "fstype"), "ext4");
  EXPECT_EQ(test::label(*root, "device_error"), "");
  // Size is blocks × block size: 1000 × 4096 = 4,096,000. Free and avail use bfree and bavail with
  // the same block size.
  EXPECT_EQ(test::value(root), 1000.0 * 4096);
  EXPECT_EQ(test::value(test::findSeries(*batch, names[1], {{"mountpoint", "/"}})), 250.0 * 4096);
  EXPECT_EQ(test::value(test::findSeries(*batch, names[2], {{"mountpoint", "/"}})), 200.0 * 4096);
  EXPECT_EQ(test::value(test::findSeries(*batch, names[0], {{"mountpoint", "/big"}})),
            9007199254740992.0 * 512);
  auto at = [&](std::size_t metric, const char* mp) {
    return test::value(test::findSeries(*batch, names[metric], {{"mountpoint", mp}}));
  };
  EXPECT_EQ(at(3, "/"), 65536.0);
  EXPECT_EQ(at(4, "/"), 60000.0);
  // Root's flags carry only the valid bit, so it reads 0. /big adds ST_RDONLY and reads 1.
  EXPECT_EQ(at(5, "/"), 0.0);
  // No inodes: whatever f_ffree holds, nothing is free.
  EXPECT_EQ(at(3, "/big"), 0.0);
  EXPECT_EQ(at(4, "/big"), 0.0);
  EXPECT_EQ(at(5, "/big"), 1.0);
  // The six series of each mount point in turn.
  for (std::size_t i = 0; i < batch->size(); ++i) {
    EXPECT_EQ(test::metricName((*batch)[i]), names[i % kSeriesPerMount]);
    EXPECT_EQ(test::label((*batch)[i], "mountpoint"),
              test::label((*batch)[i - i % kSeriesPerMount], "mountpoint"));
  }

  auto errors = log.sink.withMessage("Error on statfs() system call");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].field("mountpoint"), "/gone");
  EXPECT_EQ(errors[0].field("err"), "no such file or directory");
  EXPECT_EQ(log.sink.withMessage("Collected filesystem metrics")[0].field("count"), "12");
  EXPECT_EQ(log.sink.withMessage("Sent filesystem metrics to channel")[0].field("count"), "12");

  auto stats = c->getStats();
  ASSERT_TRUE(stats.ok());
  // getStats still lists the failed mount point, with the error and a zero size, even though the
  // batch left it out.
  FilesystemStats gone = byMountPoint(*stats)["/gone"];
  EXPECT_EQ(gone.deviceError, 1.0);
  EXPECT_EQ(gone.deviceErrorText, "no such file or directory");
  EXPECT_EQ(gone.size, 0.0);
}

// A mount point is any bytes the kernel was given; a receiver refuses a whole request for one
// label value that is not UTF-8, so such bytes leave as U+FFFD while statfs gets them as they are.
TEST_F(FilesystemCollectorTest, AMountPointThatIsNotUtf8IsLabelledWithTheReplacementCharacter) {
  // The literal is split because a hex escape takes every hex digit after it, and "\xffb" would be
  // read as one escape.
  writeMounts(
      {{"/mnt/a\xff"
        "b",
        "ext4"}});
  auto c = make();
  c->collectAndSend();
  EXPECT_EQ(fake->called(), (std::set<std::string>{"/mnt/a\xff"
                                                   "b"}));
  auto batch = queue.tryPop();
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), kSeriesPerMount);
  for (const TimeSeries& ts : *batch) {
    EXPECT_EQ(test::label(ts, "mountpoint"),
              "/mnt/a\xEF\xBF\xBD"
              "b")
        << test::metricName(ts);
  }
}

// Builds the source directly with default options and no fake, so only createMetrics' naming is
// tested.
TEST(FilesystemNodeNaming, DeviceErrorIsASeriesOfItsOwnAndFailedMountsHaveOnlyThat) {
  TestLog log;
  CollectorEnv env = test::testEnv(log);
  env.naming = MetricsNaming::kNode;
  FilesystemSource source(env, FilesystemOptions{});
  FilesystemStats ok;
  ok.labels.device = "/dev/sda1";
  ok.labels.mountPoint = "/";
  ok.labels.fsType = "ext4";
  ok.size = 4096;
  FilesystemStats failed;
  failed.labels.device = "nfs:/x";
  failed.labels.mountPoint = "/mnt";
  failed.labels.fsType = "nfs";
  failed.deviceError = 1;
  failed.deviceErrorText = "mountpoint timeout";
  MetricBatch batch = source.createMetrics({ok, failed});
  // One device_error series for each of the two mount points, plus six series for the good one
  // only.
  ASSERT_EQ(batch.size(), 1u + 6u + 1u);
  for (const TimeSeries& ts : batch) {
    test::expectShape(ts, {"device", "fstype", "mountpoint"});
  }
  EXPECT_EQ(
      test::value(test::findSeries(batch, "node_filesystem_device_error", {{"mountpoint", "/"}})),
      0);
  EXPECT_EQ(test::value(
                test::findSeries(batch, "node_filesystem_device_error", {{"mountpoint", "/mnt"}})),
            1);
  EXPECT_EQ(test::findSeries(batch, "node_filesystem_size_bytes", {{"mountpoint", "/mnt"}}),
            nullptr);
  // With no label filter, the only size series is found, which belongs to "/".
  EXPECT_EQ(test::value(test::findSeries(batch, "node_filesystem_size_bytes")), 4096);
}

TEST_F(FilesystemCollectorTest, NothingLeftAfterFiltersSendsNothing) {
  // /proc is left out by mount point and type, and /snap/x by its squashfs type, so statfs is
  // never called.
  writeMounts({{"/proc", "proc"}, {"/snap/x", "squashfs"}});
  auto c = make();
  c->collectAndSend();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(log.sink.withMessage("No filesystem metrics collected")[0].level, LogLevel::Warn);
  EXPECT_EQ(log.sink.count("Collected filesystem metrics"), 0u);
  EXPECT_TRUE(fake->called().empty());
}

TEST_F(FilesystemCollectorTest, MountTableSources) {
  const std::string selfTable = "1 0 8:1 / /data rw - ext4 /dev/vdb rw\n";
  std::string overlong = "2 0 8:2 / /x rw - ext4 /dev/vdc rw ";
  // The pad stretches the line past what the table reader accepts.
  overlong.resize(70000, 'x');
  struct Case {
    std::string name;
    std::string rootTable;  // "<dir>": 1/mountinfo is a directory; "": absent
    std::string selfTable;  // "": absent
    std::set<std::string> measured;
    std::string errorPart;  // of the failure, when the collection fails
  };
  const std::vector<Case> cases = {
      {"falls back when process 1's table is missing", "", selfTable, {"/data"}, ""},
      {"no fallback on another error", "<dir>", selfTable, {}, "is a directory"},
      {"both missing", "", "", {}, "self/mountinfo: no such file or directory"},
      {"malformed line",
       "1 0 8:1 / /data rw ext4 /dev/vdb rw\n",
       "",
       {},
       "malformed mount point information: \"1 0 8:1 / /data rw ext4 /dev/vdb rw\""},
      {"overlong line", selfTable + overlong + "\n", "", {}, "line too long"},
  };
  // Each case gets its own root, fake, log and queue, so calls and messages from one case cannot
  // satisfy the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    procRoot = root.str();
    fake = std::make_shared<FakeStatfs>();
    if (c.rootTable == "<dir>") {
      std::filesystem::create_directories(root.path() / "1" / "mountinfo");
    } else if (!c.rootTable.empty()) {
      root.write("1/mountinfo", c.rootTable);
    }
    if (!c.selfTable.empty()) root.write("self/mountinfo", c.selfTable);
    TestLog caseLog;
    test::QueueSink caseQueue;
    auto collector = make(caseLog);
    // make() points the collector at the fixture's queue; this switches it to the case's own.
    collector->setSink(&caseQueue);
    collector->collectAndSend();

    EXPECT_EQ(fake->called(), c.measured);
    auto fallback =
        caseLog.sink.withMessage("Reading root mounts failed, falling back to self mounts");
    // Only a missing process 1 table triggers the fallback; the directory case fails outright.
    if (c.rootTable.empty()) {
      ASSERT_EQ(fallback.size(), 1u);
      EXPECT_EQ(fallback[0].field("err"),
                "open " + root.str() + "/1/mountinfo: no such file or directory");
    } else {
      EXPECT_TRUE(fallback.empty());
    }
    auto failures = caseLog.sink.withMessage("Failed to collect filesystem stats");
    // In the overlong case the valid first line is not measured either: one bad line fails the
    // whole read.
    if (c.errorPart.empty()) {
      EXPECT_TRUE(failures.empty());
      EXPECT_EQ(caseQueue.size(), 1u);
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].level, LogLevel::Error);
      EXPECT_NE(failures[0].field("error").value_or("").find(c.errorPart), std::string::npos)
          << *failures[0].field("error");
      EXPECT_EQ(caseQueue.size(), 0u);
    }
  }
}

TEST_F(FilesystemCollectorTest, FilterSetters) {
  writeMounts({{"/", "ext4"}, {"/proc", "proc"}, {"/srv", "xfs"}});
  auto c = make();
  auto measuredNow = [&] {
    auto stats = c->getStats();
    EXPECT_TRUE(stats.ok());
    std::set<std::string> out;
    for (const auto& s : *stats) out.insert(s.labels.mountPoint);
    return out;
  };

  // Both patterns are invalid regular expressions, so the setters log and keep the filters they
  // had.
  c->setMountPointFilter("(");
  c->setFsTypeFilter("[");
  EXPECT_EQ(log.sink.withMessage("Failed to set mount point filter")[0].level, LogLevel::Warn);
  EXPECT_TRUE(log.sink.withMessage("Failed to set filesystem type filter")[0].field("error"));
  EXPECT_EQ(measuredNow(), (std::set<std::string>{"/", "/srv"}));  // the defaults stayed

  // An empty pattern resets only the mount point filter; the type filter still drops proc.
  c->setMountPointFilter("");
  EXPECT_EQ(measuredNow(), (std::set<std::string>{"/", "/srv"}));  // proc is still a left-out type
  c->setFsTypeFilter("");
  EXPECT_EQ(measuredNow(), (std::set<std::string>{"/", "/proc", "/srv"}));
  // The filters exclude what they match: ^/srv$ drops /srv and ^ext4$ drops "/", which leaves only
  // /proc.
  c->setMountPointFilter("^/srv$");
  c->setFsTypeFilter("^ext4$");
  EXPECT_EQ(measuredNow(), (std::set<std::string>{"/proc"}));
}

TEST_F(FilesystemCollectorTest, FirstBatchOneIntervalAfterStart) {
  writeMounts({{"/", "ext4"}});
  const Duration interval = 200ms;
  auto c = make(5s, interval);
  // The queue size is 100 even though make() asked for 1.
  EXPECT_EQ(c->capacity(), 100u);
  const auto started = std::chrono::steady_clock::now();
  c->start();
  auto batch = queue.popFor(10s);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->size(), kSeriesPerMount);
  // The first batch comes one interval after start(), not immediately.
  EXPECT_GE(elapsed, interval);
  c->stop();
  EXPECT_EQ(log.sink.withMessage("Starting filesystem metrics collection (linux)")[0].level,
            LogLevel::Info);
  // The stop message is waited for, not read at once, so it may be logged after stop() returns.
  ASSERT_TRUE(log.sink.waitFor("Stopping filesystem metrics collection"));
  EXPECT_EQ(log.sink.withMessage("Stopping filesystem metrics collection")[0].level,
            LogLevel::Info);
}

TEST_F(FilesystemCollectorTest, DisabledCollectorLetsTicksPass) {
  writeMounts({{"/", "ext4"}});
  auto c = make(5s, 20ms);
  c->setEnabled(false);
  EXPECT_FALSE(c->isEnabled());
  c->start();
  EXPECT_FALSE(queue.popFor(300ms).has_value());  // some fifteen ticks
  // Disabled ticks do not even call statfs.
  EXPECT_EQ(fake->calls("/"), 0);
  c->setEnabled(true);
  EXPECT_TRUE(queue.popFor(10s).has_value());
  c->stop();
}

TEST_F(FilesystemCollectorTest, HungStatfsNeitherHoldsTheCollectionNorItsPlaces) {
  // More hung mount points than measuring places, ahead of the healthy ones in the table.
  std::vector<std::pair<std::string, std::string>> mounts;
  std::set<std::string> hung;
  // One more hung mount point than there are workers, so if hung calls held their places, no
  // worker would be left for the healthy mounts listed after them.
  for (int i = 1; i <= kStatfsWorkers + 1; ++i) {
    std::string mp = "/nfs" + std::to_string(i);
    mounts.push_back({mp, "nfs4"});
    hung.insert(mp);
    fake->set(mp, {.hang = true});
  }
  for (const char* mp : {"/", "/home", "/data"}) mounts.push_back({mp, "ext4"});
  writeMounts(mounts);
  // 250 ms bounds each hung call, so the first collection ends soon after that.
  auto c = make(kShortTimeout);

  auto first = c->getStats();
  ASSERT_TRUE(first.ok());
  auto got = byMountPoint(*first);
  for (const char* mp : {"/", "/home", "/data"}) {
    SCOPED_TRACE(mp);
    // Healthy mounts listed after the hung ones are still measured within the same collection.
    EXPECT_EQ(got[mp].deviceError, 0.0);
    EXPECT_EQ(got[mp].size, 1000.0 * 4096);
  }
  for (const auto& mp : hung) {
    EXPECT_EQ(got[mp].deviceError, 1.0);
    EXPECT_EQ(got[mp].deviceErrorText, kMountPointTimeout);
  }
  // Timed-out mount points get no series: only 3 × 6 = 18 remain.
  EXPECT_EQ(c->createMetrics(*first).size(), 3 * kSeriesPerMount);
  EXPECT_EQ(fieldValues(log, kTimedOut, "mountpoint"), hung);
  EXPECT_EQ(log.sink.count(kTimedOut), hung.size());

  // The next collection skips them without calling statfs again.
  auto second = c->getStats();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(c->createMetrics(*second).size(), 3 * kSeriesPerMount);
  // Each hung mount point keeps its single call, while "/" is measured in both collections.
  for (const auto& mp : hung) EXPECT_EQ(fake->calls(mp), 1) << mp;
  EXPECT_EQ(fake->calls("/"), 2);
  EXPECT_EQ(fieldValues(log, kUnresponsive, "mountpoint"), hung);
  EXPECT_EQ(log.sink.count(kTimedOut), hung.size());

  // Once the calls return, their threads end and the mount points are measured again.
  fake->release();
  ASSERT_TRUE(log.sink.waitFor(kRecovered, hung.size()));
  EXPECT_EQ(fieldValues(log, kRecovered, "mountpoint"), hung);
  EXPECT_TRUE(waitForThreads(baseline_));
  // The new Answer has no hang, so the next call for /nfs1 returns 7 × 4096.
  fake->set("/nfs1", {.blocks = 7});
  auto third = c->getStats();
  ASSERT_TRUE(third.ok());
  // Eight is the five hung mount points plus the three healthy ones, all measured again after
  // recovery.
  EXPECT_EQ(c->createMetrics(*third).size(), kSeriesPerMount * 8);
  EXPECT_EQ(byMountPoint(*third)["/nfs1"].size, 7.0 * 4096);
  EXPECT_EQ(fake->calls("/nfs1"), 2);
  EXPECT_EQ(log.sink.count(kRecovered), hung.size());
}

TEST_F(FilesystemCollectorTest, AtMostFourCallsAtOnce) {
  std::vector<std::pair<std::string, std::string>> mounts;
  for (int i = 0; i < 2 * kStatfsWorkers; ++i) {
    std::string mp = "/m" + std::to_string(i);
    mounts.push_back({mp, "ext4"});
    fake->set(mp, {.linger = true});
  }
  writeMounts(mounts);
  // A 1 h stuck timeout keeps the one-second lingering calls from being timed out.
  auto c = make(1h);
  auto stats = c->getStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(c->createMetrics(*stats).size(), kSeriesPerMount * mounts.size());
  // With 2 × kStatfsWorkers lingering mounts, the workers stay full, so the peak equals the limit.
  // Any extra concurrent call would wake the waiters early and push the peak above it.
  EXPECT_EQ(fake->maxLingering(), kStatfsWorkers);
}

TEST_F(FilesystemCollectorTest, ManyMountPointsShareAFewThreads) {
  std::vector<std::pair<std::string, std::string>> mounts;
  for (int i = 0; i < 6 * kStatfsWorkers; ++i) mounts.push_back({"/m" + std::to_string(i), "ext4"});
  writeMounts(mounts);
  auto c = make(5s);
  for (int round = 0; round < 2; ++round) {
    auto stats = c->getStats();
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(c->createMetrics(*stats).size(), kSeriesPerMount * mounts.size());
  }
  // Every mount point was measured in at least one of the two rounds.
  EXPECT_EQ(fake->called().size(), mounts.size());
  // A thread per call would cost far more than the calls; each collection starts at most
  // kStatfsWorkers threads.
  EXPECT_LE(fake->callingThreads(), 2u * kStatfsWorkers);
}

// Distinct block counts per mount show that no call result is given to the wrong mount point when
// the pool runs many calls.
TEST_F(FilesystemCollectorTest, TwoThousandMountsEachGetTheirOwnFigures) {
  std::vector<std::pair<std::string, std::string>> mounts;
  for (int i = 0; i < 2000; ++i) {
    mounts.push_back({"/srv/m" + std::to_string(i), i % 2 != 0 ? "xfs" : "ext4"});
    fake->set(mounts.back().first, {.blocks = 1000u + static_cast<unsigned>(i)});
  }
  writeMounts(mounts);
  auto c = make();
  c->collectAndSend();
  auto batch = queue.tryPop();
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), kSeriesPerMount * mounts.size());
  std::set<std::string> seen;
  // Steps by six to the size series that opens each mount point's group. For example, mount point
  // m7 expects (1000 + 7) × 4096 bytes and type xfs, since 7 is odd.
  for (std::size_t i = 0; i < batch->size(); i += kSeriesPerMount) {
    const std::string mp = *test::label((*batch)[i], "mountpoint");
    ASSERT_TRUE(seen.insert(mp).second) << "mount point twice: " << mp;
    const int n = std::stoi(mp.substr(std::string("/srv/m").size()));
    EXPECT_EQ(test::value(&(*batch)[i]), (1000.0 + n) * 4096) << mp;
    EXPECT_EQ(test::label((*batch)[i], "fstype"), n % 2 != 0 ? "xfs" : "ext4") << mp;
  }
}

TEST_F(FilesystemCollectorTest, ReloadNeverWaitsForNorRepeatsAHungCall) {
  writeMounts({{"/", "ext4"}, {"/nfs", "nfs4"}});
  fake->set("/nfs", {.hang = true});

  // The old collector's collection hangs in statfs (its own timeout is far away) when it is
  // stopped and dropped, as on a configuration reload.
  auto old = make(1h, 20ms);
  old->start();
  ASSERT_TRUE(fake->waitHanging(1));
  old->stop();
  // The reset runs on another thread, so a destructor that waits for statfs shows up as a timeout
  // here and not as a hung test.
  auto dropped = std::async(std::launch::async, [&] { old.reset(); });
  if (dropped.wait_for(10s) != std::future_status::ready) {
    fake->release();  // unblock the destructor so the test can end
    FAIL() << "dropping the collector waited for statfs";
  }

  // The new collector neither calls statfs for the mount point again nor waits for it.
  TestLog newLog;
  // The new collector has a short timeout and its own log. It sees the old collector's call still
  // hanging: it reports a timeout, yet the call count for /nfs stays at one.
  auto fresh = make(newLog, kShortTimeout);
  auto first = fresh->getStats();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(byMountPoint(*first)["/"].deviceError, 0.0);
  EXPECT_EQ(byMountPoint(*first)["/nfs"].deviceErrorText, kMountPointTimeout);
  EXPECT_EQ(fieldValues(newLog, kTimedOut, "mountpoint"), (std::set<std::string>{"/nfs"}));
  ASSERT_TRUE(fresh->getStats().ok());
  EXPECT_EQ(fieldValues(newLog, kUnresponsive, "mountpoint"), (std::set<std::string>{"/nfs"}));
  EXPECT_EQ(fake->calls("/nfs"), 1);

  // The recovery is told to the collector that is still there.
  fake->release();
  ASSERT_TRUE(newLog.sink.waitFor(kRecovered));
  // The hung call's thread ends once it is released.
  EXPECT_TRUE(waitForThreads(baseline_));
}

TEST(FilesystemStatsOf, InodesAndReadOnlyFlag) {
  constexpr long kValid = 0x20;  // the kernel filled f_flags in
  struct Case {
    const char* name;
    std::uint64_t files;
    std::uint64_t ffree;
    long flags;
    std::string options;
    double wantFilesFree;
    double wantReadonly;
  };
  // With the valid bit set, the statfs flags decide read-only status. Without it, the mount
  // options decide, and only a whole "ro" option counts, so "errors=remount-ro" does not. An inode
  // total of zero forces files_free to zero.
  const Case cases[] = {
      {"read-write", 100, 40, kValid, "rw,relatime", 40, 0},
      {"read-only by statfs", 100, 40, kValid | ST_RDONLY, "rw", 40, 1},
      {"statfs flags win over the options", 100, 40, kValid, "ro", 40, 0},
      {"no flags from the kernel: the options say ro", 100, 40, 0, "nosuid,ro,relatime", 40, 1},
      {"no flags: an option merely ending in ro is not ro", 100, 40, 0, "rw,errors=remount-ro", 40,
       0},
      {"no inodes: nothing free whatever f_ffree says", 0, 1234, kValid, "rw", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct statfs st {};
    st.f_bsize = 4096;
    st.f_blocks = 1000;
    st.f_files = c.files;
    st.f_ffree = c.ffree;
    st.f_flags = c.flags;
    FilesystemLabels entry;
    entry.mountPoint = "/m";
    entry.options = c.options;
    // The entry's labels pass through; size is again 1000 × 4096.
    const FilesystemStats s = statsOf(entry, st);
    EXPECT_EQ(s.labels.mountPoint, "/m");
    EXPECT_EQ(s.size, 1000.0 * 4096);
    EXPECT_EQ(s.files, static_cast<double>(c.files));
    EXPECT_EQ(s.filesFree, c.wantFilesFree);
    EXPECT_EQ(s.readonly, c.wantReadonly);
  }
}

}  // namespace
}  // namespace halvern
