/*
 * Forks a child that, when running as root, drops to a fixed unprivileged uid and gid, then runs
 * the callback and sends its string back over a pipe. The parent reads the pipe to end of file
 * before reaping the child, then turns the child's exit status into the result.
 */
#include "run_unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace halvern::test {
namespace {

// Exit code that the parent maps to std::nullopt; any other nonzero code, or death by a signal,
// becomes a status text instead.
constexpr int kCannotDrop = 3;

// Loops over short writes and retries on EINTR. A write that returns 0, or fails with any other
// errno, ends it with false.
bool writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> runUnprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0) {
      const gid_t nobody = 65534;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
          ::setresuid(nobody, nobody, nobody) != 0 || ::geteuid() == 0) {
        ::_exit(kCannotDrop);
      }
    }
    // _exit: the child must not run the parent's exit handlers or flush its streams.
    ::_exit(writeAll(fds[1], fn()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotDrop) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child process failed with status " + std::to_string(status);
  }
  return out;
}

}  // namespace halvern::test
