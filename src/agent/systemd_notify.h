// Telling systemd how the agent is doing (a unit of Type=notify): ready, reloading, stopping, a
// short status line, and watchdog pings that stop by themselves when the agent stops making
// progress. The datagram protocol is spoken directly: libsystemd would add a shared library to
// a program that is otherwise linked statically.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/agent_stats.h"
#include "common/duration.h"
#include "common/file_util.h"
#include "common/logger.h"
#include "common/repeat_filter.h"
#include "common/result.h"

namespace halvern {

// What systemd hands a service in its environment. Read once, by main; std::nullopt for a
// variable that is not set.
struct NotifyEnvironment {
  std::optional<std::string> notifySocket;  // NOTIFY_SOCKET
  std::optional<std::string> watchdogUsec;  // WATCHDOG_USEC
  std::optional<std::string> watchdogPid;   // WATCHDOG_PID
};

// The calls the agent makes at the turns of its life. Every call returns at once and never
// fails the caller; safe from any thread.
class LifecycleNotifier {
 public:
  virtual ~LifecycleNotifier() = default;
  // The start has finished (also: a reload has finished).
  virtual void ready() = 0;
  // A reload begins.
  virtual void reloading() = 0;
  // The shutdown begins.
  virtual void stopping() = 0;
  // A short human line for `systemctl status`; a line end in it becomes a blank.
  virtual void status(std::string_view line) = 0;
  // The agent is alive and making progress.
  virtual void watchdog() = 0;
  // The period systemd expects watchdog pings within (WATCHDOG_USEC): ping at half of it.
  // std::nullopt: no watchdog is wanted, no timer is needed.
  virtual std::optional<Duration> watchdogPeriod() const = 0;
};

// Does nothing: the agent was not started by systemd as a notify service.
class NoopNotifier final : public LifecycleNotifier {
 public:
  void ready() override {}
  void reloading() override {}
  void stopping() override {}
  void status(std::string_view) override {}
  void watchdog() override {}
  std::optional<Duration> watchdogPeriod() const override { return std::nullopt; }
};

// Sends each notification as one datagram to the socket systemd named.
class SystemdNotifier final : public LifecycleNotifier {
 public:
  // `socketPath` as NOTIFY_SOCKET gives it: an absolute path, or "@name" for a socket in the
  // abstract namespace. Fails on any other form and when no socket can be made.
  static Result<std::unique_ptr<SystemdNotifier>> open(std::string_view socketPath,
                                                       std::optional<Duration> watchdogPeriod,
                                                       Logger& log);

  void ready() override { send("READY=1"); }
  void reloading() override;  // with MONOTONIC_USEC, as systemd wants for a reload
  void stopping() override { send("STOPPING=1"); }
  void status(std::string_view line) override;
  void watchdog() override { send("WATCHDOG=1"); }
  std::optional<Duration> watchdogPeriod() const override { return watchdogPeriod_; }

  // Sends `message` as it stands. A failure is logged (repeats held back), never returned: a
  // notification is advice to the service manager, and the agent's work goes on without it.
  void send(std::string_view message);

 private:
  SystemdNotifier(FileDescriptor fd, std::string address, std::optional<Duration> watchdogPeriod,
                  Logger& log);

  const FileDescriptor fd_;
  const std::string address_;  // sun_path bytes, a leading NUL for an abstract name
  const std::optional<Duration> watchdogPeriod_;
  RepeatFilter log_;
};

// The watchdog period from WATCHDOG_USEC, when it is meant for process `self`: std::nullopt
// when WATCHDOG_USEC is unset or WATCHDOG_PID names another process. Fails on a value that is
// not a positive decimal number of microseconds, or a WATCHDOG_PID that is not a process id.
Result<std::optional<Duration>> watchdogPeriodFrom(const NotifyEnvironment& env, pid_t self);

// The notifier for this process: a SystemdNotifier when NOTIFY_SOCKET is set, else (and, after
// a warning, when the socket or the watchdog settings are unusable) a NoopNotifier.
std::unique_ptr<LifecycleNotifier> NewLifecycleNotifier(const NotifyEnvironment& env, pid_t self,
                                                        Logger& log);

// What the STATUS= line reports.
struct StatusFacts {
  bool connected = false;
  // Series the gateway confirmed (or a silent gateway took in) within the last interval.
  std::uint64_t confirmedLastInterval = 0;
  std::optional<std::uint64_t> cachedSeries;  // none: the cache is switched off
};

// The STATUS= line: "Connected, 1234 series sent in the last interval"; while not connected,
// "Cache mode, 56 series cached, 0 series sent in the last interval" (without a cache, "Not
// connected, ...").
std::string notifyStatusLine(const StatusFacts& facts);

// The series confirmed within the last interval, from the running total sampled at every status
// update (which may come more often than once an interval, with the watchdog).
class ConfirmedWindow {
 public:
  // Records the total at `now`; returns how much it grew over the last `interval` (over the
  // time since the first sample, while that is shorter).
  std::uint64_t add(std::chrono::steady_clock::time_point now, std::uint64_t total,
                    Duration interval);

 private:
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
};

// How long a collection may wait on a hung kernel call before it gives up on it.
inline constexpr Duration kStuckTimeout = std::chrono::seconds(5);

// One enabled collector, as the watchdog sees it.
struct CollectorProgress {
  Duration interval;
  // The end of its last collection; the clock's epoch when it has not completed one yet.
  std::chrono::steady_clock::time_point lastCompleted{};
};

// The enabled collectors' progress as the agent's figures record it: `enabled` holds each
// enabled collector's name and interval; one that has no figures yet has not completed once.
std::vector<CollectorProgress> collectorProgress(
    const AgentStats& stats, std::span<const std::pair<std::string, Duration>> enabled);

// Whether the agent is making progress: every collector completed a collection within two of
// its intervals plus `stuckTimeout` before `now`. A collector counts from `start` (the start or
// the last reload) when it has not completed a collection since. No collectors: true.
bool makingProgress(std::span<const CollectorProgress> collectors,
                    std::chrono::steady_clock::time_point start, Duration stuckTimeout,
                    std::chrono::steady_clock::time_point now);

}  // namespace halvern
