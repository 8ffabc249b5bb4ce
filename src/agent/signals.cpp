#include "agent/signals.h"

#include <signal.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace halvern {
namespace {

int gSignalPipe[2] = {-1, -1};

// Only async-signal-safe work here: hand the number to the shutdown task.
void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: return strsignal(sig);
  }
}

}  // namespace

void setupGracefulShutdownWithManager(AgentManager& manager, Logger& logger) {
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) {
    logger.error("Failed to install signal handlers", {{"error", Error::fromErrno(errno, "pipe", "")}});
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  // The shutdown task lives until the process ends; nothing joins it.
  std::thread([&manager, &logger] {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(gSignalPipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      int sig = b;
      if (sig == SIGHUP) {
        // An operator's or a tool's request to reload: the result is in the log.
        manager.ForceReload();
        continue;
      }
      logger.info("Received shutdown signal", {{"signal", signalName(sig)}});
      logger.info("Stopping agent manager...");
      manager.Stop();
      logger.info("Halvern Metric Agent stopped");
      std::fflush(nullptr);
      // Later signals stay captured by the handler and are never read: they change nothing.
      std::_Exit(0);
    }
  }).detach();
}

}  // namespace halvern
