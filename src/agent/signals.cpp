#include "agent/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace halvern {
namespace {

int gSignalPipe[2] = {-1, -1};

// Only async-signal-safe work here: hand the number to the signal loop.
void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace

void holdReloadSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void serveSignals(AgentManager& manager, Logger& logger) {
  // Non-blocking: a handler never waits on a full pipe, and the loop below never waits in read.
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    logger.error("Failed to install signal handlers",
                 {{"error", Error::fromErrno(errno, "pipe", "")}});
    for (;;) ::pause();
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  // Only this thread takes SIGHUP from now on (every other one was started with it blocked); one
  // that arrived during the start is delivered right here.
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  ::pthread_sigmask(SIG_UNBLOCK, &hup, nullptr);

  // A reload may wait for the gateway; it runs beside this loop so that a stop is never held up
  // behind it. Requests that arrive while one runs are folded into one more.
  static std::atomic<bool> again{false};
  static std::atomic<bool> running{false};
  for (;;) {
    // The wait is in poll, which a signal interrupts whatever SA_RESTART says; a runtime that
    // defers handlers to the thread's next blocking call (ThreadSanitizer) runs them here too.
    pollfd ready{gSignalPipe[0], POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) continue;
    unsigned char b = 0;
    if (::read(gSignalPipe[0], &b, 1) != 1) continue;
    int sig = b;
    if (sig == SIGHUP) {
      again.store(true);
      if (!running.exchange(true)) {
        // Detached: the process may end while it waits; it uses only the immortal manager.
        std::thread([&manager] {
          for (;;) {
            while (again.exchange(false)) (void)manager.forceReload();
            running.store(false);
            if (!again.load() || running.exchange(true)) return;
          }
        }).detach();
      }
      continue;
    }
    logger.info("Received shutdown signal", {{"signal", signalName(sig)}});
    logger.info("Stopping agent manager...");
    manager.stop();
    logger.info("Halvern Metric Agent stopped");
    std::fflush(nullptr);
    // Later signals stay captured by the handler and are never read: they change nothing.
    std::_Exit(0);
  }
}

}  // namespace halvern
