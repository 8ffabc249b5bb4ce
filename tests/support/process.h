// Runs the built binaries in tests: a child process with its own working directory, its
// standard error captured to a file, and bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace halvern::test {

class ChildProcess {
 public:
  // Starts `argv[0]` with the arguments, in `cwd`; stdout and stderr go to files in `logDir`.
  // The child is killed when the thread that started it ends.
  ChildProcess(std::vector<std::string> argv, const std::string& cwd, const std::string& logDir);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status (or 128 + signal number), or std::nullopt when the child still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string stderrText() const;
  std::string stdoutText() const;
  // Waits until standard error contains `text` `n` times; false on timeout or child exit.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout, int n = 1);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a command to its end (killed after `timeout`).
RunResult runProcess(std::vector<std::string> argv, const std::string& cwd,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Occurrences of `needle` in `hay`.
int countOf(const std::string& hay, const std::string& needle);

// A loopback TCP port that is free now: the kernel picks it and the listener is closed again.
int freeLoopbackPort();

}  // namespace halvern::test
