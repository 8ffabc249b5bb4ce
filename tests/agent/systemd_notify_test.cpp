// The systemd notifier against a bound datagram socket (a path and an abstract name), the
// environment it is made from, and the watchdog's progress rule.
#include "agent/systemd_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <random>
#include <string>

#include "agent/agent_manager.h"
#include "support/capturing_sink.h"
#include "support/gateway/test_gateway.h"
#include "support/notify_socket.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::NotifySocket;
using Clock = std::chrono::steady_clock;

// Joins the process id and a random number so that test processes running at once do not bind the
// same abstract name; an abstract name is not a file and is not removed with the temporary
// directory.
std::string uniqueAbstractName() {
  std::random_device rd;
  return "@halvern-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

// Microseconds on CLOCK_MONOTONIC, the clock the MONOTONIC_USEC field is compared against; for
// example tv_sec 12 and tv_nsec 345678901 give 12000000 + 345678 = 12345678.
std::uint64_t monotonicUsec() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

// Runs the same sequence once for a socket path and once for an abstract name. Each call must
// arrive as exactly one datagram, in call order.
TEST(SystemdNotifier, SendsEveryStateToAPathAndToAnAbstractSocket) {
  test::TempDir dir;
  for (const std::string& name : {dir.str() + "/notify", uniqueAbstractName()}) {
    SCOPED_TRACE(name);
    NotifySocket socket(name);
    test::TestLog log;
    auto notifier = SystemdNotifier::open(name, 20s, log.logger);
    ASSERT_TRUE(notifier) << notifier.error().text();
    LifecycleNotifier& n = **notifier;
    EXPECT_EQ(n.watchdogPeriod(), std::optional<Duration>(20s));

    n.ready();
    EXPECT_EQ(socket.receive(), "READY=1");

    // Readings taken just before and just after the call bracket the MONOTONIC_USEC value the
    // notifier writes.
    const std::uint64_t before = monotonicUsec();
    n.reloading();
    const std::uint64_t after = monotonicUsec();
    std::optional<std::string> reloading = socket.receive();
    ASSERT_TRUE(reloading);
    const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
    ASSERT_EQ(reloading->rfind(prefix, 0), 0u) << *reloading;
    const std::uint64_t usec = std::stoull(reloading->substr(prefix.size()));
    EXPECT_GE(usec, before);
    EXPECT_LE(usec, after);
    n.ready();
    EXPECT_EQ(socket.receive(), "READY=1");

    // The newline inside the text comes out as a space. A newline in the datagram would otherwise
    // start a new assignment.
    n.status("Connected, 12 series\nsent");
    EXPECT_EQ(socket.receive(), "STATUS=Connected, 12 series sent");
    // With a listener present, a repeated ping is sent each time. Only the warning about a failed
    // ping is held back.
    n.watchdog();
    n.watchdog();
    EXPECT_EQ(socket.receive(), "WATCHDOG=1");
    EXPECT_EQ(socket.receive(), "WATCHDOG=1");
    n.stopping();
    EXPECT_EQ(socket.receive(), "STOPPING=1");
    // The short wait shows nothing was queued after STOPPING.
    EXPECT_EQ(socket.receive(50ms), std::nullopt);
    EXPECT_TRUE(log.sink.entries().empty()) << log.sink.text();
  }
}

// Nothing is bound at this path, so every send fails. The notifier only logs the failure, and a
// second failure of the same state within the window adds no second warning.
TEST(SystemdNotifier, AMissingListenerIsWarnedAboutOncePerWindowAndNeverFails) {
  test::TempDir dir;
  test::TestLog log;
  auto notifier = SystemdNotifier::open(dir.str() + "/nobody", std::nullopt, log.logger);
  ASSERT_TRUE(notifier);
  (*notifier)->watchdog();
  (*notifier)->watchdog();
  (*notifier)->ready();
  auto failed = log.sink.withMessage("Failed to notify systemd");
  ASSERT_EQ(failed.size(), 2u);  // the repeated ping is held back
  EXPECT_EQ(failed[0].level, LogLevel::Warn);
  EXPECT_EQ(failed[0].field("state"), "WATCHDOG");
  // The error text carries the failing sendto call and the target path.
  EXPECT_EQ(failed[0].field("error"), "sendto " + dir.str() + "/nobody: no such file or directory");
  EXPECT_EQ(failed[1].field("state"), "READY");
}

// WATCHDOG_USEC must be a positive decimal with no surrounding blanks that fits in range. A
// WATCHDOG_PID naming another process means no watchdog rather than an error, while an unparsable
// one is an error.
TEST(SystemdNotifier, WatchdogSettingsFromTheEnvironment) {
  constexpr pid_t kSelf = 4242;
  struct Case {
    const char* name;
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    std::optional<Duration> want;
    std::string error;  // empty: no error
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, std::nullopt, ""},
      {"period", "30000000", std::nullopt, 30s, ""},
      {"for this process", "1500", "4242", 1500us, ""},
      {"for another process", "1500", "17", std::nullopt, ""},
      {"zero", "0", std::nullopt, std::nullopt, "invalid WATCHDOG_USEC: \"0\""},
      {"not a number", "30s", std::nullopt, std::nullopt, "invalid WATCHDOG_USEC: \"30s\""},
      {"blank", " 5", std::nullopt, std::nullopt, "invalid WATCHDOG_USEC: \" 5\""},
      {"overflows", "18446744073709551615", std::nullopt, std::nullopt,
       "invalid WATCHDOG_USEC: \"18446744073709551615\""},
      {"bad pid", "1500", "-1", std::nullopt, "invalid WATCHDOG_PID: \"-1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // kSelf stands in for the caller's pid, so the "4242" case matches and the "17" case does not.
    auto period = watchdogPeriodFrom(NotifyEnvironment{"/run/notify", c.usec, c.pid}, kSelf);
    if (!c.error.empty()) {
      ASSERT_FALSE(period);
      EXPECT_EQ(period.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(period) << period.error().text();
    EXPECT_EQ(*period, c.want);
  }
}

// NewLifecycleNotifier always hands back a notifier, even when it cannot or need not send. Each
// case checks whether READY reaches the socket and which single warning, if any, was logged.
TEST(SystemdNotifier, NotifierForTheEnvironment) {
  test::TempDir dir;
  const std::string path = dir.str() + "/notify";
  NotifySocket socket(path);
  struct Case {
    const char* name;
    NotifyEnvironment env;
    bool sends;
    std::optional<Duration> period;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"not a notify service", {}, false, std::nullopt, nullptr},
      {"empty socket", {"", "1000000", std::nullopt}, false, std::nullopt, nullptr},
      {"socket", {path, std::nullopt, std::nullopt}, true, std::nullopt, nullptr},
      {"socket and watchdog", {path, "1000000", std::nullopt}, true, 1s, nullptr},
      {"relative socket",
       {"notify", std::nullopt, std::nullopt},
       false,
       std::nullopt,
       "Cannot notify systemd"},
      {"unusable watchdog",
       {path, "x", std::nullopt},
       true,
       std::nullopt,
       "Ignoring the systemd watchdog settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestLog log;
    std::unique_ptr<LifecycleNotifier> n = NewLifecycleNotifier(c.env, ::getpid(), log.logger);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->watchdogPeriod(), c.period);
    n->ready();
    // Waits long when a datagram is expected and only briefly when none should come, so the silent
    // cases stay quick.
    EXPECT_EQ(socket.receive(c.sends ? 5000ms : 50ms),
              c.sends ? std::optional<std::string>("READY=1") : std::nullopt);
    if (c.warning != nullptr) {
      auto warned = log.sink.withMessage(c.warning);
      ASSERT_EQ(warned.size(), 1u) << log.sink.text();
      EXPECT_EQ(warned[0].level, LogLevel::Warn);
    } else {
      EXPECT_TRUE(log.sink.entries().empty()) << log.sink.text();
    }
  }
}

// The manager frames every reload with RELOADING and READY, also one whose components cannot be
// built: systemd would otherwise show the unit reloading until the next one.
TEST(SystemdNotifier, ReadyFollowsEveryReloadWhetherItSucceedsOrFails) {
  test::TempDir dir;
  test::TestGateway gw;
  dir.write(".uuid", "u-1");
  dir.write(".token", "t-1");
  dir.write(".machine_id", "m-1");
  // The argument is the directory of the credential files. Pointing it at a missing subdirectory
  // leaves them unreadable, which makes the manager's components fail to build.
  auto yaml = [&](const std::string& credentials) {
    return "varnholt:\n  url: " + gw.url() + "\n  user_uuid: " + credentials +
           "/.uuid\n  agent_token: " + credentials + "/.token\n  machine_id: " + credentials +
           "/.machine_id\nsend:\n  interval: 1h\n";
  };
  auto load = [](const std::string& text) {
    Config config;
    // The text must parse; the point is that the reload fails later, while the components are
    // being built.
    EXPECT_FALSE(loadFromYaml(text, config)) << text;
    return config;
  };
  NotifySocket socket(dir.str() + "/notify");
  test::TestLog log;
  auto notifier = SystemdNotifier::open(socket.name(), std::nullopt, log.logger);
  ASSERT_TRUE(notifier) << notifier.error().text();
  AgentOptions options;
  options.procRoot = std::string(HALVERN_FIXTURES) + "/proc";
  options.sysRoot = dir.str();
  options.hostname = "host-a";
  // The manager gets a raw pointer, so the notifier owned by the local declared above must outlive
  // m. Reverse destruction order ensures this.
  options.notifier = notifier->get();
  AgentManager m(dir.write("cfg.yaml", yaml(dir.str())), log.logger, "v1", options);
  // The states only: the status line goes out at its own times.
  auto nextState = [&]() -> std::string {
    // Skips STATUS datagrams and cuts each state at its first newline, so
    // "RELOADING=1\nMONOTONIC_USEC=..." compares as "RELOADING=1". Returns "nothing" once receive
    // times out.
    for (std::optional<std::string> got = socket.receive(); got; got = socket.receive()) {
      if (!got->starts_with("STATUS=")) return got->substr(0, got->find('\n'));
    }
    return "nothing";
  };

  ASSERT_FALSE(m.start());
  EXPECT_EQ(nextState(), "READY=1");
  // The same credentials reload cleanly and return no error.
  ASSERT_FALSE(m.onConfigReload(load(yaml(dir.str()))));
  EXPECT_EQ(nextState(), "RELOADING=1");
  EXPECT_EQ(nextState(), "READY=1");
  // This reload returns an error, yet READY still follows its RELOADING.
  ASSERT_TRUE(m.onConfigReload(load(yaml(dir.str() + "/missing"))));
  EXPECT_EQ(nextState(), "RELOADING=1");
  EXPECT_EQ(nextState(), "READY=1");
  m.stop();
  EXPECT_EQ(nextState(), "STOPPING=1");
}

TEST(SystemdNotifier, StatusLine) {
  // The arguments read as connected, sent in the interval, and cached count. A connected agent
  // reports only what it sent.
  EXPECT_EQ(notifyStatusLine({true, 1234, 0}), "Connected, 1234 series sent in the last interval");
  EXPECT_EQ(notifyStatusLine({false, 7, 56}),
            "Cache mode, 56 series cached, 7 series sent in the last interval");
  // An absent cache count gives "Not connected" instead of "Cache mode".
  EXPECT_EQ(notifyStatusLine({false, 0, std::nullopt}),
            "Not connected, 0 series sent in the last interval");
}

// The count covers one interval whether the status is updated once an interval or, with the
// watchdog, more often; nothing confirmed before the interval is counted again.
TEST(SystemdNotifier, TheStatusCountsTheSeriesConfirmedInTheLastInterval) {
  // add(now, total, interval) returns the growth of the running total since the total recorded one
  // interval earlier. The first call only sets the baseline and returns 0.
  const Clock::time_point t0 = Clock::time_point(1000s);
  {
    SCOPED_TRACE("once an interval");
    ConfirmedWindow w;
    // First call: the baseline is 100 and the result is 0. Then 150 - 100 = 50, then 150 - 150 =
    // 0.
    EXPECT_EQ(w.add(t0, 100, 10s), 0u);
    EXPECT_EQ(w.add(t0 + 10s, 150, 10s), 50u);
    EXPECT_EQ(w.add(t0 + 20s, 150, 10s), 0u);
    // The t0 + 20 s total of 150 still serves as baseline 10 s + 3 ms later, giving 170 - 150 =
    // 20.
    EXPECT_EQ(w.add(t0 + 30s + 3ms, 170, 10s), 20u);  // a timer that fires late
  }
  {
    SCOPED_TRACE("every half interval");
    ConfirmedWindow w;
    EXPECT_EQ(w.add(t0, 0, 10s), 0u);
    // At t0 + 5 s only the t0 baseline of 0 is a full interval old or older, so the result is 30 -
    // 0. At t0 + 10 s it is 40 - 0.
    EXPECT_EQ(w.add(t0 + 5s, 30, 10s), 30u);
    EXPECT_EQ(w.add(t0 + 10s, 40, 10s), 40u);
    EXPECT_EQ(w.add(t0 + 15s, 100, 10s), 70u);  // 40 -> 100 and 30 -> 40
    // The baselines move half an interval at a time: 100 - 40 (at t0 + 10 s) = 60, then 100 - 100
    // (at t0 + 15 s) = 0.
    EXPECT_EQ(w.add(t0 + 20s, 100, 10s), 60u);
    EXPECT_EQ(w.add(t0 + 25s, 100, 10s), 0u);
  }
}

// Each collector must have completed within two of its own intervals plus kStuckTimeout. The bound
// counts from the later of its last completion and start, which is why both the never-completed
// time and a completion before the reload count from start. For example, a 30 s interval gives 60
// s plus the timeout; these cases put that at 65 s, inclusive, and 1 ns more fails. An empty list
// counts as progress.
TEST(WatchdogProgress, EveryCollectorWithinTwoIntervalsPlusTheStuckTimeout) {
  const Clock::time_point start = Clock::time_point(1000s);
  const Clock::time_point never{};
  struct Case {
    const char* name;
    std::vector<CollectorProgress> collectors;
    Clock::time_point now;
    bool want;
  };
  const Case cases[] = {
      {"no collectors", {}, start + 1h, true},
      {"fresh", {{30s, start + 60s}, {30s, start + 59s}}, start + 61s, true},
      {"at the bound", {{30s, start + 10s}}, start + 10s + 65s, true},
      {"just past the bound", {{30s, start + 10s}}, start + 10s + 65s + 1ns, false},
      {"one stuck among fresh ones",
       {{30s, start + 200s}, {30s, start + 100s}},
       start + 201s,
       false},
      {"each by its own interval", {{10s, start + 170s}, {60s, start + 80s}}, start + 195s, true},
      {"each by its own interval, the short one late",
       {{10s, start + 170s}, {60s, start + 80s}},
       start + 196s,
       false},
      {"not completed yet counts from the start", {{30s, never}}, start + 65s, true},
      {"never completed, past the bound", {{30s, never}}, start + 66s, false},
      {"completed before a reload counts from the reload",
       {{30s, start - 500s}},
       start + 65s,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(makingProgress(c.collectors, start, kStuckTimeout, c.now), c.want);
  }
}

// collectorProgress yields one entry per enabled pair, in that order. Each entry takes the latest
// completion, failed ones included. Figures of collectors that are not enabled, such as network
// here, are left out, and one never collected gets the default time point.
TEST(WatchdogProgress, CollectorProgressFromTheAgentsFigures) {
  const Clock::time_point start = Clock::time_point(1000s);
  AgentStats stats;
  stats.collected("cpu", 0.1, false, start + 40s);
  stats.collected("cpu", 0.1, true, start + 70s);  // a failed collection completes all the same
  stats.collected("disk", 0.1, false, start + 5s);
  stats.collected("network", 0.1, false, start + 1s);  // not enabled
  const std::pair<std::string, Duration> enabled[] = {
      {"cpu", 30s}, {"disk", 60s}, {"filesystem", 30s}};
  const std::vector<CollectorProgress> progress = collectorProgress(stats, enabled);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].interval, 30s);
  EXPECT_EQ(progress[0].lastCompleted, start + 70s);
  EXPECT_EQ(progress[1].interval, 60s);
  EXPECT_EQ(progress[1].lastCompleted, start + 5s);
  EXPECT_EQ(progress[2].lastCompleted, Clock::time_point{});
  // The filesystem collector that never completed holds the verdict from start + 65 s on.
  EXPECT_TRUE(makingProgress(progress, start, kStuckTimeout, start + 65s));
  EXPECT_FALSE(makingProgress(progress, start, kStuckTimeout, start + 66s));
}

}  // namespace
}  // namespace halvern
