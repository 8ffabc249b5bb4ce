/*
 * Runs test binaries as child processes whose stdout and stderr go to per-child files in a log
 * directory; the parent polls waitpid for the exit status and rereads those files for output.
 * wait() is what records the status, and the destructor kills and reaps any child it has not
 * recorded. runProcess wraps one child in a temporary log directory and runs it to the end.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace halvern::test {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& cwd,
                           const std::string& logDir) {
  // Numbers the log files across all ChildProcess objects in the process, so children 1 and 2
  // write child-1.out and child-2.out.
  static int counter = 0;
  int id = ++counter;
  outPath_ = logDir + "/child-" + std::to_string(id) + ".out";
  errPath_ = logDir + "/child-" + std::to_string(id) + ".err";
  // The paths and the argument array are built before fork, so the child only makes system calls
  // until execv.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Taken before fork so the child can tell whether it was reparented.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test runner that is killed (a timeout, Ctrl-C) takes its children with it rather than
    // leaving agents and servers behind; checked again in case it died before the call.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // Descriptors 0, 1 and 2 become /dev/null and the two log files, truncated so each child
    // starts with empty logs.
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Nothing of the test process leaks into the child: an inherited listening socket of a test
    // gateway would keep its port open after the gateway closed it.
    ::close_range(3, ~0U, 0);
    // Exit status 127 marks a child that could not chdir or exec; wait() reports it like any other
    // exit.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    // The test runner may block signals in its threads; the agent must start with defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void ChildProcess::signal(int sig) const { ::kill(pid_, sig); }

// Polls without blocking every 5 ms until the deadline; a timeout of 0 makes exactly one check.
// The cached status is returned without calling waitpid again.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A death by signal maps above 128: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a child, not a thread
  }
}

std::string ChildProcess::stderrText() const { return slurp(errPath_); }
std::string ChildProcess::stdoutText() const { return slurp(outPath_); }

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout,
                                 int n) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (countOf(stderrText(), text) >= n) return true;
    // Once the child has exited, stderr is read one last time, since it may have written the text
    // just before exiting.
    if (wait(std::chrono::milliseconds(0))) return countOf(stderrText(), text) >= n;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

RunResult runProcess(std::vector<std::string> argv, const std::string& cwd,
                     std::chrono::milliseconds timeout) {
  TempDir logs;
  ChildProcess child(std::move(argv), cwd, logs.str());
  RunResult r;
  // On timeout the child is killed and given 5 seconds more to be reaped; if even that fails the
  // status stays -1. Output is read before logs is removed at return.
  auto st = child.wait(timeout);
  if (!st) {
    child.signal(SIGKILL);
    st = child.wait(std::chrono::seconds(5));
  }
  r.status = st.value_or(-1);
  r.out = child.stdoutText();
  r.err = child.stderrText();
  return r;
}

int countOf(const std::string& hay, const std::string& needle) {
  // Counts non-overlapping matches: "aa" occurs once in "aaa".
  if (needle.empty()) return 0;
  int n = 0;
  for (std::size_t pos = hay.find(needle); pos != std::string::npos;
       pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace halvern::test
