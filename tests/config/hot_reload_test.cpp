#include "config/hot_reload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/capturing_sink.h"
#include "support/temp_dir.h"
#include "support/wait_queue.h"

namespace halvern {
namespace {

using std::chrono::seconds;
constexpr auto kDeadline = std::chrono::seconds(10);

std::string withInterval(int s) { return "send:\n  interval: " + std::to_string(s) + "s\n"; }

class HotReloadTest : public ::testing::Test {
 protected:
  std::unique_ptr<HotReloadManager> make(HotReloadManager::ReloadCallback onReload,
                                         Duration settle = std::chrono::milliseconds(1)) {
    auto m = NewHotReloadManager(path_, log_.logger, std::move(onReload), HotReloadOptions{settle});
    if (!m.ok()) ADD_FAILURE() << m.error().text();
    return m.ok() ? std::move(*m) : nullptr;
  }
  // A callback that records every configuration it is given.
  HotReloadManager::ReloadCallback recorder() {
    return [this](const Config& c) {
      applied_.tryPush(Config(c));
      return Error();
    };
  }

  // Replaces the file the way editors and deployment tools do: write aside, rename onto it.
  void renameOnto(const std::string& content) {
    std::string tmp = dir_.write(".config.yaml.tmp", content);
    ASSERT_EQ(std::rename(tmp.c_str(), path_.c_str()), 0);
  }
  void rewrite(const std::string& content) { dir_.write("config.yaml", content); }

  // The next applied configuration; fails the test after a generous deadline.
  Config nextApplied() {
    auto c = applied_.popFor(kDeadline);
    if (!c) {
      ADD_FAILURE() << "no reload within the deadline";
      return Config{};
    }
    return *c;
  }
  // The intervals of every configuration applied until one with `s` seconds (included); empty
  // when none came within the deadline.
  std::vector<int> intervalsUntil(int s) {
    std::vector<int> seen;
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      auto c = applied_.popFor(std::chrono::milliseconds(100));
      if (!c) continue;
      seen.push_back(
          static_cast<int>(std::chrono::duration_cast<seconds>(c->Send.Interval).count()));
      if (seen.back() == s) return seen;
    }
    return {};
  }
  bool waitForInterval(int s) { return !intervalsUntil(s).empty(); }

  test::TempDir dir_;
  test::TestLog log_;
  std::string path_ = dir_.write("config.yaml", withInterval(10));
  test::WaitQueue<Config> applied_;
};

TEST_F(HotReloadTest, LoadsAtCreationAndWatchesTheAbsolutePath) {
  char* old = ::getcwd(nullptr, 0);
  ASSERT_NE(old, nullptr);
  std::filesystem::create_directory(dir_.path() / "sub");
  ASSERT_EQ(::chdir(dir_.str().c_str()), 0);
  auto created = NewHotReloadManager("./sub/../config.yaml", log_.logger, recorder(),
                                     HotReloadOptions{std::chrono::milliseconds(1)});
  // A later change of the working directory must not matter.
  ASSERT_EQ(::chdir("/"), 0);
  std::string cwd = old;
  std::free(old);
  ASSERT_TRUE(created.ok()) << created.error().text();
  HotReloadManager& m = **created;
  EXPECT_EQ(m.configPath(), path_);
  EXPECT_EQ(m.currentConfig().Send.Interval, seconds(10));

  m.start();
  auto started = log_.sink.withMessage("Starting hot reload manager");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("config_path"), path_);

  renameOnto(withInterval(20));
  EXPECT_EQ(nextApplied().Send.Interval, seconds(20));
  ASSERT_TRUE(log_.sink.waitFor("Configuration hot reload completed successfully"));
  EXPECT_EQ(m.currentConfig().Send.Interval, seconds(20));
  auto changed = log_.sink.withMessage("Configuration file changed, attempting hot reload");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].field("file"), path_);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

TEST_F(HotReloadTest, SymbolicLinksInThePathAreKept) {
  std::filesystem::create_directory_symlink(dir_.path(), dir_.path() / "link");
  std::string viaLink = (dir_.path() / "link" / "config.yaml").string();
  auto created = NewHotReloadManager(viaLink, log_.logger, nullptr);
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_EQ((*created)->configPath(), viaLink);
}

TEST_F(HotReloadTest, CreationFailures) {
  std::string invalid = dir_.write("invalid.yaml", "send:\n  interval: 0s\n");
  std::string missing = dir_.str() + "/missing.yaml";
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  std::string workdir = cwd;
  std::free(cwd);
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty path names the working directory", "",
       "failed to load initial configuration: failed to load config from file: failed to read "
       "config file: read " +
           workdir + ": is a directory"},
      {"missing file", missing,
       "failed to load initial configuration: failed to load config from file: failed to read "
       "config file: open " +
           missing + ": no such file or directory"},
      {"invalid file", invalid,
       "failed to load initial configuration: configuration validation failed: [validation] "
       "line 2: send.interval: must be positive"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto m = NewHotReloadManager(tc.path, log_.logger, nullptr);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().text(), tc.want);
  }
}

// Only events on the file's own name count; a rewrite in place is read once, after the writer
// closed the file, and a rename onto the name once.
TEST_F(HotReloadTest, OneReloadPerChangeAndNoneForOtherFiles) {
  auto m = make(recorder());
  ASSERT_TRUE(m);
  m->start();
  dir_.write("other.yaml", withInterval(99));
  std::filesystem::remove(dir_.path() / "other.yaml");
  dir_.write("config.yaml.bak", withInterval(98));
  // Events are handled in order: once a change is applied, everything before it was handled, and
  // an extra reload would show up ahead of the next change's.
  rewrite(withInterval(11));
  EXPECT_EQ(intervalsUntil(11), std::vector<int>{11});
  renameOnto(withInterval(12));
  EXPECT_EQ(intervalsUntil(12), std::vector<int>{12});
  renameOnto(withInterval(13));
  EXPECT_EQ(intervalsUntil(13), std::vector<int>{13});
  auto changed = log_.sink.withMessage("Configuration file changed, attempting hot reload");
  EXPECT_EQ(changed.size(), 3u);
  for (const auto& e : changed) EXPECT_EQ(e.field("file"), path_);
}

TEST_F(HotReloadTest, RemovalReloadsNothingAndRecreationReloads) {
  auto m = make(recorder());
  ASSERT_TRUE(m);
  m->start();
  ASSERT_TRUE(std::filesystem::remove(path_));
  renameOnto(withInterval(13));
  EXPECT_EQ(nextApplied().Send.Interval, seconds(13));
  EXPECT_EQ(log_.sink.count("Configuration file changed, attempting hot reload"), 1u);
  EXPECT_EQ(log_.sink.count("Failed to load new configuration during hot reload"), 0u);

  // Delete, then create in place: the creation and the finished write both reload, the last one
  // with the whole new content. The creation's may find the file still empty, which is refused
  // rather than read as the defaults.
  ASSERT_TRUE(std::filesystem::remove(path_));
  rewrite(withInterval(14));
  EXPECT_TRUE(waitForInterval(14));
  ASSERT_TRUE(log_.sink.waitFor("Configuration hot reload completed successfully", 2));
  EXPECT_EQ(m->currentConfig().Send.Interval, seconds(14));
  for (const auto& e :
       log_.sink.withMessage("Failed to load new configuration during hot reload")) {
    EXPECT_EQ(e.field("error"), "failed to load config from file: configuration file is empty");
  }
}

TEST_F(HotReloadTest, InvalidFileKeepsTheOldConfiguration) {
  auto m = make(recorder());
  ASSERT_TRUE(m);
  m->start();
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fails validation", "send:\n  interval: 0s\n",
       "configuration validation failed: [validation] line 2: send.interval: must be positive"},
      {"fails to parse", "send:\n  interval: 30\n",
       "failed to load config from file: failed to parse config file: line 2: cannot unmarshal "
       "!!int `30` into duration (time: missing unit in duration \"30\")"},
      // Caught between truncation and its new content, the file must not bring the defaults.
      {"empty", "", "failed to load config from file: configuration file is empty"},
      {"only comments", "# send:\n#   interval: 20s\n",
       "failed to load config from file: configuration file is empty"},
  };
  std::size_t n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    renameOnto(tc.content);
    ASSERT_TRUE(log_.sink.waitFor("Failed to load new configuration during hot reload", ++n));
    auto failed = log_.sink.withMessage("Failed to load new configuration during hot reload");
    EXPECT_EQ(failed.back().level, LogLevel::Error);
    EXPECT_EQ(failed.back().field("error"), tc.want);
    EXPECT_EQ(m->currentConfig().Send.Interval, seconds(10));
  }
  // A FIFO put in the file's place must not block the watcher.
  std::string fifo = dir_.str() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(std::rename(fifo.c_str(), path_.c_str()), 0);
  ASSERT_TRUE(log_.sink.waitFor("Failed to load new configuration during hot reload", ++n));
  EXPECT_EQ(log_.sink.withMessage("Failed to load new configuration during hot reload")
                .back()
                .field("error"),
            "failed to load config from file: failed to read config file: read " + path_ +
                ": not a regular file");

  EXPECT_EQ(applied_.size(), 0u);
  EXPECT_EQ(log_.sink.count("Configuration hot reload completed successfully"), 0u);
  // The watcher goes on: a good file afterwards is applied.
  renameOnto(withInterval(15));
  EXPECT_EQ(nextApplied().Send.Interval, seconds(15));
}

TEST_F(HotReloadTest, UnknownAndDuplicateKeysOfAReloadedFileAreLogged) {
  auto m = make(recorder());
  ASSERT_TRUE(m);
  m->start();
  renameOnto("send:\n  interval: 24s\n  intervall: 5s\ncolour: red\nsend:\n  jitter: 1s\n");
  EXPECT_EQ(nextApplied().Send.Interval, seconds(24));
  auto unknown = log_.sink.withMessage("Unknown configuration key");
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0].level, LogLevel::Warn);
  EXPECT_EQ(unknown[0].field("key"), "send.intervall");
  EXPECT_EQ(unknown[0].field("line"), "3");
  EXPECT_EQ(unknown[1].field("key"), "colour");
  EXPECT_EQ(unknown[1].field("line"), "4");
  auto duplicate = log_.sink.withMessage("Duplicate configuration key");
  ASSERT_EQ(duplicate.size(), 1u);
  EXPECT_EQ(duplicate[0].field("key"), "send");
  EXPECT_EQ(duplicate[0].field("line"), "5");
  EXPECT_EQ(duplicate[0].field("first_line"), "1");

  // A strict file with the same keys is refused: the running configuration stays. The watcher
  // is running, so it is the one that reloads; a forceReload here would race it.
  log_.sink.clear();
  renameOnto("strict_config: true\nsend:\n  interval: 25s\n  intervall: 5s\n");
  ASSERT_TRUE(log_.sink.waitFor("Failed to load new configuration during hot reload", 1));
  EXPECT_EQ(
      log_.sink.withMessage("Failed to load new configuration during hot reload")[0].field("error"),
      "configuration validation failed: [validation] line 4: send.intervall: unknown "
      "configuration key (strict_config)");
  EXPECT_EQ(m->currentConfig().Send.Interval, seconds(24));
  EXPECT_EQ(log_.sink.count("Unknown configuration key"), 1u);
}

// The configuration's directory replaced by another, the way an operator or a deployment tool
// swaps it: the watch follows the path, not the old directory.
TEST_F(HotReloadTest, ReplacedDirectoryIsWatchedAgain) {
  namespace fs = std::filesystem;
  const fs::path conf = dir_.path() / "conf";
  const std::string path = (conf / "config.yaml").string();
  dir_.write("conf/config.yaml", withInterval(10));
  auto created = NewHotReloadManager(
      path, log_.logger, recorder(),
      HotReloadOptions{std::chrono::milliseconds(1), std::chrono::milliseconds(2)});
  ASSERT_TRUE(created.ok()) << created.error().text();
  HotReloadManager& m = **created;
  m.start();
  // Written aside and renamed onto the name, so that each version is one event.
  auto replace = [&](int s) {
    std::string tmp = dir_.write("conf/.config.yaml.tmp", withInterval(s));
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
  };

  struct Case {
    const char* name;
    std::function<void()> removeDirectory;
    int interval;
  };
  const std::vector<Case> cases = {
      {"renamed away", [&] { fs::rename(conf, dir_.path() / "conf.old"); }, 20},
      {"deleted, and back a little later",
       [&] {
         fs::remove_all(conf);
         // Long enough for the watcher to find no directory at least once.
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
       },
       21},
  };
  std::size_t rearmed = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.removeDirectory();
    fs::create_directory(conf);
    replace(tc.interval);
    // Exactly one reload per version, whether the watch came back before or after the file.
    EXPECT_EQ(intervalsUntil(tc.interval), std::vector<int>{tc.interval});
    ASSERT_TRUE(log_.sink.waitFor("Configuration directory watch re-armed", ++rearmed));
    auto entry = log_.sink.withMessage("Configuration directory watch re-armed").back();
    EXPECT_EQ(entry.level, LogLevel::Info);
    EXPECT_EQ(entry.field("config_path"), path);
    // The new directory is the one watched; the old one no longer counts.
    dir_.write("conf.old/config.yaml", withInterval(99));
    replace(tc.interval + 10);
    EXPECT_EQ(intervalsUntil(tc.interval + 10), std::vector<int>{tc.interval + 10});
  }
  EXPECT_EQ(log_.sink.count("Configuration directory watch re-armed"), 2u);
  EXPECT_EQ(log_.sink.count("File watcher error"), 0u);
}

// With the event queue overflowing, the directory's own removal event is lost too; the look at the
// file after the overflow still finds the path naming another directory.
TEST_F(HotReloadTest, ReplacementHiddenByAnOverflowIsStillNoticed) {
  namespace fs = std::filesystem;
  const fs::path conf = dir_.path() / "conf";
  const std::string path = (conf / "config.yaml").string();
  dir_.write("conf/config.yaml", withInterval(10));
  auto created = NewHotReloadManager(
      path, log_.logger, recorder(),
      HotReloadOptions{std::chrono::milliseconds(1), std::chrono::milliseconds(2)});
  ASSERT_TRUE(created.ok()) << created.error().text();
  long maxEvents = 16384;
  if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> maxEvents;
  const std::string names[] = {(conf / "a").string(), (conf / "b").string()};
  for (long i = 0; i <= maxEvents + 10; ++i) {
    int fd = ::open(names[i % 2].c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  fs::rename(conf, dir_.path() / "conf.old");
  dir_.write("conf/config.yaml", withInterval(25));
  (*created)->start();
  EXPECT_EQ(intervalsUntil(25), std::vector<int>{25});
  EXPECT_TRUE(log_.sink.waitFor("Configuration directory watch re-armed"));
}

// A Kubernetes ConfigMap volume: config.yaml -> ..data/config.yaml, ..data -> a timestamped
// directory. An update writes a new directory and renames a new ..data link over the old one; no
// event names config.yaml.
TEST_F(HotReloadTest, SwappedLinkOnTheWayToTheFileReloads) {
  namespace fs = std::filesystem;
  const fs::path volume = dir_.path() / "volume";
  dir_.write("volume/..2026_12_16_01/config.yaml", withInterval(10));
  fs::create_directory_symlink("..2026_12_16_01", volume / "..data");
  fs::create_symlink("..data/config.yaml", volume / "config.yaml");
  const std::string path = (volume / "config.yaml").string();
  auto created = NewHotReloadManager(path, log_.logger, recorder(),
                                     HotReloadOptions{std::chrono::milliseconds(1)});
  ASSERT_TRUE(created.ok()) << created.error().text();
  (*created)->start();

  std::string previous = "..2026_12_16_01";
  auto update = [&](int s) {
    std::string next = "..2026_12_16_" + std::to_string(s);
    dir_.write("volume/" + next + "/config.yaml", withInterval(s));
    fs::create_directory_symlink(next, volume / "..data_tmp");
    fs::rename(volume / "..data_tmp", volume / "..data");
    fs::remove_all(volume / previous);
    previous = next;
  };
  update(20);
  EXPECT_EQ(intervalsUntil(20), std::vector<int>{20});
  // Other files in the volume reload nothing: a reload of them would come before the next one.
  dir_.write("volume/other.yaml", withInterval(99));
  update(30);
  EXPECT_EQ(intervalsUntil(30), std::vector<int>{30});
  auto changed = log_.sink.withMessage("Configuration file changed, attempting hot reload");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[1].field("file"), path);
}

TEST_F(HotReloadTest, CallbackFailureKeepsTheOldConfiguration) {
  auto m =
      make([](const Config&) { return Error::make("failed to reinitialize components: boom"); });
  ASSERT_TRUE(m);
  m->start();
  renameOnto(withInterval(20));
  ASSERT_TRUE(log_.sink.waitFor("Failed to apply new configuration during hot reload"));
  auto failed = log_.sink.withMessage("Failed to apply new configuration during hot reload");
  EXPECT_EQ(failed[0].field("error"),
            "onReload callback failed: failed to reinitialize components: boom");
  EXPECT_EQ(m->currentConfig().Send.Interval, seconds(10));
  EXPECT_EQ(log_.sink.count("Configuration hot reload completed successfully"), 0u);
}

TEST_F(HotReloadTest, WithoutCallbackTheConfigurationIsStillApplied) {
  auto m = make(nullptr);
  ASSERT_TRUE(m);
  m->start();
  renameOnto(withInterval(21));
  ASSERT_TRUE(log_.sink.waitFor("Configuration hot reload completed successfully"));
  EXPECT_EQ(m->currentConfig().Send.Interval, seconds(21));
}

TEST_F(HotReloadTest, ForceReloadBehavesLikeAFileEvent) {
  std::atomic<bool> fail{false};
  auto m = make([&](const Config& c) {
    if (fail) return Error::make("refused");
    applied_.tryPush(Config(c));
    return Error();
  });
  ASSERT_TRUE(m);  // not started: only forceReload reloads

  rewrite(withInterval(16));
  EXPECT_FALSE(m->forceReload());
  rewrite(withInterval(17));
  EXPECT_FALSE(m->forceReload());
  EXPECT_EQ(nextApplied().Send.Interval, seconds(16));
  EXPECT_EQ(nextApplied().Send.Interval, seconds(17));
  EXPECT_EQ(m->currentConfig().Send.Interval, seconds(17));
  auto changed = log_.sink.withMessage("Configuration file changed, attempting hot reload");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[1].field("file"), path_);
  EXPECT_EQ(log_.sink.count("Configuration hot reload completed successfully"), 2u);

  rewrite("log:\n  level: loud\n");
  Error err = m->forceReload();
  EXPECT_EQ(err.text(),
            "configuration validation failed: [validation] line 2: log.level: invalid log level: "
            "loud (valid: debug, info, warn, error, fatal, panic)");
  EXPECT_EQ(
      log_.sink.withMessage("Failed to load new configuration during hot reload")[0].field("error"),
      err.text());

  rewrite(withInterval(18));
  fail = true;
  err = m->forceReload();
  EXPECT_EQ(err.text(), "onReload callback failed: refused");
  EXPECT_EQ(log_.sink.count("Failed to apply new configuration during hot reload"), 1u);
  EXPECT_EQ(m->currentConfig().Send.Interval, seconds(17));
}

TEST_F(HotReloadTest, ReloadsNeverOverlap) {
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  auto m = make([&](const Config& c) {
    if (inFlight.fetch_add(1) != 0) overlapped = true;
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    inFlight.fetch_sub(1);
    applied_.tryPush(Config(c));
    return Error();
  });
  ASSERT_TRUE(m);
  m->start();
  std::jthread forcer([&] {
    for (int i = 0; i < 30; ++i) (void)m->forceReload();  // only the overlap matters here
  });
  for (int i = 0; i < 20; ++i) renameOnto(withInterval(30 + i));
  forcer.join();
  EXPECT_TRUE(waitForInterval(49));
  EXPECT_FALSE(overlapped);
}

TEST_F(HotReloadTest, WatcherErrorsAreLoggedAndTheWatcherGoesOn) {
  auto m = make(recorder());
  ASSERT_TRUE(m);
  // Overflow the kernel's event queue before the watcher reads it. Alternating names keeps the
  // kernel from merging identical events.
  long maxEvents = 16384;
  if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> maxEvents;
  const std::string names[] = {dir_.str() + "/a", dir_.str() + "/b"};
  for (long i = 0; i <= maxEvents + 10; ++i) {
    int fd = ::open(names[i % 2].c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  m->start();
  ASSERT_TRUE(log_.sink.waitFor("File watcher error"));
  auto errors = log_.sink.withMessage("File watcher error");
  EXPECT_EQ(errors[0].level, LogLevel::Error);
  EXPECT_EQ(errors[0].field("error"), "inotify event queue overflowed, events were lost");
  renameOnto(withInterval(22));
  EXPECT_TRUE(waitForInterval(22));
}

TEST_F(HotReloadTest, StopEndsTheWatcherPromptly) {
  // A settle pause of an hour: Stop must cut it short, not wait it out.
  auto m = make(recorder(), std::chrono::hours(1));
  ASSERT_TRUE(m);
  m->start();
  renameOnto(withInterval(23));
  m->stop();
  ASSERT_TRUE(log_.sink.waitFor("Stopping hot reload manager"));
  m.reset();  // joins the task
  EXPECT_EQ(log_.sink.count("Configuration file changed, attempting hot reload"), 0u);
  EXPECT_EQ(log_.sink.count("Stopping hot reload manager"), 1u);
}

TEST_F(HotReloadTest, StopBeforeStartAndRepeatedCallsAreHarmless) {
  auto idle = make(recorder());
  ASSERT_TRUE(idle);
  idle.reset();  // never started

  auto m = make(recorder());
  ASSERT_TRUE(m);
  m->stop();
  m->start();  // after stop: nothing starts
  m->stop();
  EXPECT_EQ(log_.sink.count("Starting hot reload manager"), 0u);

  auto twice = make(recorder());
  ASSERT_TRUE(twice);
  twice->start();
  twice->start();
  EXPECT_EQ(log_.sink.count("Starting hot reload manager"), 1u);
  twice->stop();
  twice->stop();
  ASSERT_TRUE(log_.sink.waitFor("Stopping hot reload manager"));
}

}  // namespace
}  // namespace halvern
