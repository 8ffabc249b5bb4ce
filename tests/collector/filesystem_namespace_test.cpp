// The filesystem collector on real mounts below a host root: a tmpfs bind-mounted into a
// directory tree that stands for the host's root, inside a mount namespace of its own so the
// machine's mounts stay untouched. Making the namespace needs a single-threaded process and
// root, so the test runs its other half in a fresh copy of this program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "collector/filesystem_collector.h"
#include "series_matchers.h"
#include "support/temp_dir.h"

extern char** environ;

namespace halvern {
namespace {

constexpr const char* kInsideVariable = "HALVERN_TEST_IN_MOUNT_NAMESPACE";

// Runs the test `name` of this program in a child process with kInsideVariable set and returns
// its exit status and everything it printed.
std::pair<int, std::string> runInChild(const std::string& name) {
  const std::string filter = "--gtest_filter=" + name;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kInsideVariable) + "=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), const_cast<char*>(filter.c_str()), nullptr};

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return {-1, "fork failed"};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

TEST(FilesystemInMountNamespace, BindMountBelowTheHostRootIsReportedAsTheHostSeesIt) {
  if (::getenv(kInsideVariable) != nullptr) GTEST_SKIP() << "the child runs only its own half";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace and mount in it";
  const auto [status, text] = runInChild("FilesystemInMountNamespace.Inside");
  if (text.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << text;
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

// Unmounts on every way out, so the temporary directory can go.
struct Unmount {
  std::string path;
  ~Unmount() {
    if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
  }
};

TEST(FilesystemInMountNamespace, Inside) {
  if (::getenv(kInsideVariable) == nullptr) {
    GTEST_SKIP() << "the half that runs inside the namespace the test above makes";
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "cannot make a mount namespace here: " << std::strerror(errno);
  }
  // Nothing mounted from here on propagates to the machine's namespace.
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);

  test::TempDir dir;
  const std::string source = dir.str() + "/source";
  const std::string root = dir.str() + "/root";
  const std::string target = root + "/srv/data";
  std::filesystem::create_directories(source);
  std::filesystem::create_directories(target);
  if (::mount("tmpfs", source.c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  Unmount sourceMount{source};
  ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  Unmount targetMount{target};
  // The "host's" PID 1 is this process: its table is the namespace's, read from the kernel.
  std::filesystem::create_directories(dir.path() / "proc");
  std::filesystem::create_directory_symlink("/proc/self", dir.path() / "proc" / "1");

  test::TestLog log;
  CollectorEnv env = test::testEnv(log, dir.str() + "/proc");
  env.rootPath = root;
  auto collector = NewFilesystemCollector(env);
  Result<std::vector<FilesystemStats>> stats = collector->getStats();
  ASSERT_TRUE(stats) << stats.error().text();

  const FilesystemStats* data = nullptr;
  for (const FilesystemStats& s : *stats) {
    // Nothing below the root keeps the root's prefix.
    EXPECT_FALSE(s.labels.mountPoint.starts_with(root)) << s.labels.mountPoint;
    if (s.labels.mountPoint == "/srv/data") data = &s;
  }
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->labels.fsType, "tmpfs");
  EXPECT_EQ(data->deviceError, 0) << data->deviceErrorText;
  // statfs ran on <root>/srv/data: the bind-mounted tmpfs's own size, not the disk's.
  EXPECT_EQ(data->size, 2.0 * 1024 * 1024);
  EXPECT_EQ(data->readonly, 0);
}

}  // namespace
}  // namespace halvern
