#include "procfs/proc_root.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "fixture_text.h"
#include "procfs/self_status.h"
#include "procfs/uptime_loadavg.h"
#include "support/temp_dir.h"

namespace halvern::procfs {
namespace {

TEST(ProcRoot, ReadFailuresCarryTheirStepAndTheOperatingSystemsWords) {
  test::TempDir dir;
  dir.write("net/dev", "x");
  dir.write("file", "x");
  const ProcRoot root(dir.str());
  struct Case {
    const char* name;
    ReadFailure want;
    std::string wantText;
  };
  const Case cases[] = {
      {"stat", ReadFailure::kOpen, "open " + dir.str() + "/stat: no such file or directory"},
      {"gone/stat", ReadFailure::kOpen,
       "open " + dir.str() + "/gone/stat: no such file or directory"},
      {"file/stat", ReadFailure::kOpen, "open " + dir.str() + "/file/stat: not a directory"},
      {"net", ReadFailure::kRead, "read " + dir.str() + "/net: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    ReadError err = root.read(c.name, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), c.want);
    EXPECT_EQ(err.isOpenFailure(), c.want == ReadFailure::kOpen);
    EXPECT_EQ(err.text(), c.wantText);
    EXPECT_EQ(out, "");
  }
  std::string out;
  ReadError ok = root.read("net/dev", out);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.kind(), ReadFailure::kNone);
  EXPECT_FALSE(ok.isOpenFailure());
  EXPECT_EQ(out, "x");
}

TEST(ProcRoot, ReadReplacesTheBufferAndStopsAtTheBound) {
  test::TempDir dir;
  const std::string big(10000, 'b');
  dir.write("big", big);
  const ProcRoot root(dir.str() + "/");  // a trailing slash changes nothing
  std::string out(20000, 'x');
  ASSERT_FALSE(root.read("big", out));
  EXPECT_EQ(out, big);
  ASSERT_FALSE(root.read("big", out, 4097));
  EXPECT_EQ(out, big.substr(0, 4097));
  ASSERT_FALSE(root.read("big", out, 0));
  EXPECT_EQ(out, "");
}

TEST(ProcRoot, RepeatedReadsOfALiveFileReuseOneBoundedBuffer) {
  // /proc files report a size of 0, so the reader grows its buffer as it goes; a collector
  // reads into the same string every interval, which must not grow from one read to the next.
  const ProcRoot root("/proc");
  std::string text;
  std::size_t capacity = 0;
  for (int i = 0; i < 12; ++i) {
    ASSERT_FALSE(root.read("stat", text, 1 << 20));
    ASSERT_TRUE(text.starts_with("cpu ")) << text.substr(0, 20);
    if (i == 1) capacity = text.capacity();
    if (i > 1) {
      ASSERT_EQ(text.capacity(), capacity) << "read " << i;
    }
  }
}

TEST(ProcRoot, ParseHandsOnTheReadErrorOrWhatTheParserSays) {
  const ProcRoot& root = test::fixtureProc();
  std::string buffer;
  auto uptime = root.parse("uptime", buffer, kWholeFile, parseUptime);
  ASSERT_TRUE(uptime.ok()) << uptime.error().text();
  EXPECT_GT(*uptime, 0);

  auto missing = root.parse("absent", buffer, kWholeFile, parseUptime);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + root.root() + "/absent: no such file or directory");
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);

  // The load file read as uptime: the parser's own error.
  auto wrong = root.parse("meminfo", buffer, kWholeFile, parseUptime);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), R"(could not parse uptime: parsing "MemTotal:": invalid syntax)");
}

TEST(ProcFile, RereadsFromTheStartAndTellsKernelFilesFromOthers) {
  test::TempDir dir;
  dir.write("table", "first\n");
  auto file = ProcRoot(dir.str()).openFile("table");
  ASSERT_TRUE(file.ok()) << file.error().text();
  std::string text;
  ASSERT_FALSE(file->readAll(text));
  EXPECT_EQ(text, "first\n");
  { std::ofstream(dir.path() / "table", std::ios::in | std::ios::out) << "again"; }
  ASSERT_FALSE(file->readAll(text));
  EXPECT_EQ(text, "again\n");
  EXPECT_FALSE(file->isKernelFile());
  EXPECT_FALSE(file->changed());  // a plain file never reports a change

  auto missing = ProcRoot(dir.str()).openFile("gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir.str() + "/gone: no such file or directory");

  auto kernel = ProcRoot("/proc").openFile("self/mountinfo");
  ASSERT_TRUE(kernel.ok()) << kernel.error().text();
  EXPECT_TRUE(kernel->isKernelFile());
}

// Run in a child with a mount namespace of its own: 0 when every step held, 77 when no mount
// namespace can be had here, else the number of the step that failed.
int mountTableReportsAMount(const std::string& mountPoint) {
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  auto table = ProcRoot("/proc").openFile("self/mountinfo");
  if (!table) return 1;
  std::string text;
  if (table->readAll(text)) return 2;
  if (table->changed()) return 3;
  if (::mount("none", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
  if (!table->changed()) return 4;
  if (table->changed()) return 5;  // reported once
  if (table->readAll(text) || text.find(" " + mountPoint + " ") == std::string::npos) return 6;
  return 0;
}

TEST(ProcFile, MountTableReportsEachChangeOnce) {
  test::TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(mountTableReportsAMount(dir.str()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace to be had here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step";
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST(ProcRoot, KeepsKernelFilesOpenAndStillReadsWhatIsNew) {
  const ProcRoot root("/proc");
  std::string text;
  auto threads = [&] {
    auto status = root.parse("self/status", text, kWholeFile, parseSelfStatus);
    EXPECT_TRUE(status.ok()) << status.error().text();
    return status.ok() ? status->threads.value_or(0) : 0;
  };
  const std::size_t before = openDescriptors();
  const std::uint64_t alone = threads();
  EXPECT_EQ(openDescriptors(), before + 1);  // the file stayed open
  std::latch started(1);
  std::latch done(1);
  std::thread other([&] {
    started.count_down();
    done.wait();
  });
  started.wait();
  // The kernel wrote the file anew for each read. A sanitizer runtime may start a helper thread
  // of its own beside ours, so the counts are compared with each other, not with one more.
  const std::uint64_t together = threads();
  EXPECT_GT(together, alone);
  EXPECT_EQ(openDescriptors(), before + 1);
  done.count_down();
  other.join();
  EXPECT_EQ(threads(), together - 1);

  // A copy reads on its own descriptors.
  const ProcRoot copy(root);
  ASSERT_FALSE(copy.read("self/status", text));
  EXPECT_EQ(openDescriptors(), before + 2);
}

TEST(ProcRoot, FixtureFilesAreOpenedAtEveryRead) {
  test::TempDir dir;
  dir.write("uptime", "1.00 2.00\n");
  const ProcRoot root(dir.str());
  std::string text;
  const std::size_t before = openDescriptors();
  ASSERT_FALSE(root.read("uptime", text));
  EXPECT_EQ(openDescriptors(), before);
  // A file replaced by a rename, as the fixture tests do, is what the next read sees.
  dir.write("uptime.new", "3.00 4.00\n");
  std::filesystem::rename(dir.path() / "uptime.new", dir.path() / "uptime");
  ASSERT_FALSE(root.read("uptime", text));
  EXPECT_EQ(text, "3.00 4.00\n");
}

TEST(ProcRoot, OpenChecksTheRootOnce) {
  test::TempDir dir;
  const std::string file = dir.write("file", "x");
  auto ok = ProcRoot::open(dir.str());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->root(), dir.str());

  auto missing = ProcRoot::open(dir.str() + "/gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "could not read \"" + dir.str() + "/gone\": stat " + dir.str() +
                                        "/gone: no such file or directory");
  auto notDir = ProcRoot::open(file);
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().text(), "mount point \"" + file + "\" is not a directory");
}

}  // namespace
}  // namespace halvern::procfs
