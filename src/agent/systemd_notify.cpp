/*
 * Builds the lifecycle notifier and computes the figures its status line and watchdog rest on.
 * NewLifecycleNotifier checks the systemd variables and returns either a NoopNotifier or a
 * SystemdNotifier. Every SystemdNotifier call ends in send, which writes one datagram to the named
 * socket and only logs a failure. notifyStatusLine and ConfirmedWindow turn counters into STATUS=
 * text, and collectorProgress feeds makingProgress, the test of whether the collectors are still
 * completing on time.
 */
#include "agent/systemd_notify.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <map>
#include <system_error>

#include "common/number.h"

namespace halvern {
namespace {

// Identical failures (a socket gone while pings keep coming) are written once per window.
constexpr Duration kRepeatWindow = std::chrono::minutes(10);

}  // namespace

SystemdNotifier::SystemdNotifier(FileDescriptor fd, std::string address,
                                 std::optional<Duration> watchdogPeriod, Logger& log)
    : fd_(std::move(fd)),
      address_(std::move(address)),
      watchdogPeriod_(watchdogPeriod),
      log_(log, kRepeatWindow) {}

Result<std::unique_ptr<SystemdNotifier>> SystemdNotifier::open(
    std::string_view socketPath, std::optional<Duration> watchdogPeriod, Logger& log) {
  std::string address(socketPath);
  // "@name" becomes a leading NUL for the abstract namespace. A lone "@" has size 1, so it falls
  // through to the absolute-path check and fails.
  if (address.size() >= 2 && address[0] == '@') {
    address[0] = '\0';
  } else if (address.empty() || address[0] != '/') {
    return Error::make("NOTIFY_SOCKET is neither an absolute path nor an abstract name: " +
                       std::string(socketPath));
  }
  // No terminating NUL is counted, so an address of exactly sizeof(sun_path) bytes is still
  // accepted.
  if (address.size() > sizeof(sockaddr_un::sun_path)) {
    return Error::make("NOTIFY_SOCKET is too long: " + std::string(socketPath));
  }
  // Non-blocking: a service manager that does not read must never hold up the scheduler.
  FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Error::fromErrno(errno, "socket", "");
  return std::unique_ptr<SystemdNotifier>(
      new SystemdNotifier(std::move(fd), std::move(address), watchdogPeriod, log));
}

void SystemdNotifier::send(std::string_view message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // open already bounded the size, so the copy stays inside sun_path. The zeroed addr leaves any
  // remaining bytes NUL.
  std::copy(address_.begin(), address_.end(), addr.sun_path);
  // An abstract name is exactly its bytes, without a terminating NUL; for a path the length
  // covers the path alone as well.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  ssize_t n = -1;
  // Only EINTR is retried. EAGAIN from the non-blocking socket is logged like any other error, and
  // the message is dropped.
  do {
    n = ::sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), length);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return;
  // The abstract name is shown in its "@name" form. The state field is the text before the first
  // '=', such as "READY" or "STATUS".
  const std::string shown = address_[0] == '\0' ? "@" + address_.substr(1) : address_;
  log_.warn("Failed to notify systemd", {{"state", message.substr(0, message.find('='))},
                                         {"error", Error::fromErrno(errno, "sendto", shown)}});
}

void SystemdNotifier::reloading() {
  // systemd matches the reload to its own by the monotonic time it was sent at.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: tv_sec 12 and tv_nsec 345678901 give 12345678 microseconds.
  const std::uint64_t usec = static_cast<std::uint64_t>(ts.tv_sec) * 1000000 +
                             static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
  send(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", usec));
}

void SystemdNotifier::status(std::string_view line) {
  // One line: a line end would start another assignment of the message.
  std::string text = "STATUS=";
  text.reserve(text.size() + line.size());
  // Each CR or LF becomes exactly one space, so the reserved size is exact.
  for (char c : line) text += (c == '\n' || c == '\r') ? ' ' : c;
  send(text);
}

Result<std::optional<Duration>> watchdogPeriodFrom(const NotifyEnvironment& env, pid_t self) {
  // An unset WATCHDOG_USEC is no watchdog, not an error, and WATCHDOG_PID is then not examined.
  if (!env.watchdogUsec) return std::optional<Duration>{};
  std::uint64_t usec = 0;
  // Large enough for any real period, small enough that nanoseconds cannot overflow.
  constexpr std::uint64_t kMaxUsec = std::numeric_limits<std::int64_t>::max() / 1000;
  // Zero is rejected along with non-numbers and values above kMaxUsec.
  if (parseWholeNumber(*env.watchdogUsec, usec) != std::errc() || usec == 0 || usec > kMaxUsec) {
    return Error::make("invalid WATCHDOG_USEC: \"" + *env.watchdogUsec + "\"");
  }
  // An unset WATCHDOG_PID means the period applies to this process.
  if (env.watchdogPid) {
    pid_t pid = 0;
    if (parseWholeNumber(*env.watchdogPid, pid) != std::errc() || pid <= 0) {
      return Error::make("invalid WATCHDOG_PID: \"" + *env.watchdogPid + "\"");
    }
    // The variables were meant for another process (one that started this agent).
    if (pid != self) return std::optional<Duration>{};
  }
  return std::optional<Duration>{std::chrono::microseconds(usec)};
}

std::unique_ptr<LifecycleNotifier> NewLifecycleNotifier(const NotifyEnvironment& env, pid_t self,
                                                        Logger& log) {
  // A NOTIFY_SOCKET that is set but empty counts as unset, with no warning.
  if (!env.notifySocket || env.notifySocket->empty()) return std::make_unique<NoopNotifier>();
  auto period = watchdogPeriodFrom(env, self);
  if (!period) {
    log.warn("Ignoring the systemd watchdog settings", {{"error", period.error()}});
    // Bad watchdog settings drop only the watchdog; the other notifications still go out.
    period = std::optional<Duration>{};
  }
  auto notifier = SystemdNotifier::open(*env.notifySocket, *period, log);
  if (!notifier) {
    log.warn("Cannot notify systemd", {{"error", notifier.error()}});
    return std::make_unique<NoopNotifier>();
  }
  return std::move(*notifier);
}

std::string notifyStatusLine(const StatusFacts& facts) {
  std::string state = "Connected";
  if (!facts.connected) {
    // The cache count is reported only while not connected.
    state = facts.cachedSeries ? fmt::format("Cache mode, {} series cached", *facts.cachedSeries)
                               : std::string("Not connected");
  }
  return fmt::format("{}, {} series sent in the last interval", state, facts.confirmedLastInterval);
}

std::uint64_t ConfirmedWindow::add(std::chrono::steady_clock::time_point now, std::uint64_t total,
                                   Duration interval) {
  samples_.emplace_back(now, total);
  // Keep the newest sample at least an interval old as the base, and none older.
  while (samples_.size() >= 2 && samples_[1].first <= now - interval) samples_.pop_front();
  return total - samples_.front().second;
}

std::vector<CollectorProgress> collectorProgress(
    const AgentStats& stats, std::span<const std::pair<std::string, Duration>> enabled) {
  // The figures are copied once, so every collector is judged against the same snapshot.
  const std::map<std::string, CollectorFigures> figures = stats.collectors();
  std::vector<CollectorProgress> progress;
  progress.reserve(enabled.size());
  for (const auto& [name, interval] : enabled) {
    const auto it = figures.find(name);
    // A collector without figures gets the clock's epoch, which makingProgress then replaces by
    // `start`.
    progress.push_back({interval, it != figures.end() ? it->second.lastCompleted
                                                      : std::chrono::steady_clock::time_point{}});
  }
  return progress;
}

bool makingProgress(std::span<const CollectorProgress> collectors,
                    std::chrono::steady_clock::time_point start, Duration stuckTimeout,
                    std::chrono::steady_clock::time_point now) {
  // all_of returns true for an empty span. A single late collector makes the whole result false.
  return std::all_of(collectors.begin(), collectors.end(), [&](const CollectorProgress& c) {
    const auto since = std::max(c.lastCompleted, start);
    // Example: interval 10s and stuckTimeout 5s allow 25s since the later of the last completion
    // and `start`.
    return now - since <= 2 * c.interval + stuckTimeout;
  });
}

}  // namespace halvern
