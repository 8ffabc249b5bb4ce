// The manager in-process: what it builds from a configuration, the start/stop contract,
// forwarding with identity labels, and rebuilds on reload (also failed ones).
#include "agent/agent_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manager_fixture.h"
#include "support/capturing_sink.h"
#include "support/gateway/envelope_decoder.h"
#include "support/gateway/test_gateway.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::ManagerFixture;
using test::TempDir;
using test::TestGateway;

// start() and stop() return an Error that tests false on success. A second start() while running
// is refused with a fixed text, and nothing is started twice: each "Starting ..." line below is
// counted exactly once.
TEST_F(ManagerFixture, DefaultBuildStartsAndStopsOnce) {
  dir.write("cfg.yaml", yaml());
  AgentManager m(cfgPath, log.logger, "v9.9.9", options);
  ASSERT_FALSE(m.start());
  EXPECT_TRUE(m.isRunning());
  EXPECT_EQ(m.start().text(), "agent manager is already running");

  // The fixture's yaml() has no cache section, yet the cache is logged as enabled with 100 MB and
  // no disk backup. The system collector is off in that default.
  auto cache = log.sink.withMessage("Metric cache enabled");
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].field("max_size_mb"), "100");
  EXPECT_EQ(cache[0].field("disk_backup"), "false");
  EXPECT_EQ(log.sink.count("System collector disabled in configuration"), 1u);
  for (const char* started :
       {"Starting CPU metrics collection", "Starting memory metrics collection",
        "Starting disk metrics collection", "Starting filesystem metrics collection (linux)",
        "Starting network metrics collection", "Starting status collector"}) {
    EXPECT_EQ(log.sink.count(started), 1u) << started;
  }
  EXPECT_FALSE(log.sink.contains("Starting system metrics collection"));
  EXPECT_TRUE(log.sink.contains("Agent manager started successfully"));

  // The first batches travel with the identity labels appended, in that order, last.
  ASSERT_TRUE(gw.waitForMessages(3, 20s));
  bool sawSeries = false;
  for (const auto& msg : gw.messages()) {
    auto env = test::decodeEnvelope(msg.payload);
    // Messages that do not decode as envelopes, such as the authentication message, are skipped
    // rather than failed.
    if (!env.ok()) continue;
    for (const auto& ts : env->series) {
      sawSeries = true;
      // At least five labels: the metric's own, instance at n-4 (the fixture's hostname), one
      // unchecked label at n-3, then user_uuid and machine_id from the fixture's identity files,
      // in that order.
      const auto n = ts.labels.size();
      ASSERT_GE(n, 5u);
      EXPECT_EQ(ts.labels[n - 4], (Label{"instance", "host-a"}));
      EXPECT_EQ(ts.labels[n - 2], (Label{"user_uuid", "u-1"}));
      EXPECT_EQ(ts.labels[n - 1], (Label{"machine_id", "m-1"}));
    }
  }
  EXPECT_TRUE(sawSeries);
  // The loop checks nothing if the debug line was never logged. When it was, both identity values
  // must appear masked.
  for (const auto& e : log.sink.withMessage("Added user_uuid and machine_id labels to metrics")) {
    EXPECT_EQ(e.field("user_uuid"), "[MASKED]");
    EXPECT_EQ(e.field("machine_id"), "[MASKED]");
  }

  m.stop();
  EXPECT_FALSE(m.isRunning());
  EXPECT_EQ(log.sink.count("Stopping agent manager"), 1u);
  EXPECT_EQ(log.sink.count("Agent manager stopped"), 1u);
  // Not running: nothing happens, nothing is stopped or logged twice. (Stopped components may
  // still log their last words, such as the reader's "WebSocket read error", meanwhile.)
  m.stop();
  for (const char* once : {"Stopping agent manager", "Agent manager stopped",
                           "Stopping WebSocket sender", "Stopping metric cache"}) {
    EXPECT_EQ(log.sink.count(once), 1u) << once;
  }
}

// network uses "no" and system "yes", so YAML's word booleans are read as false and true. With the
// cache disabled, neither the cache's "enabled" line nor its start line may appear.
TEST_F(ManagerFixture, SwitchesAndFilters) {
  dir.write("cfg.yaml", yaml("collector:\n  cpu:\n    enabled: false\n  memory:\n    enabled: "
                             "false\n  disk:\n    enabled: false\n  network:\n    enabled: no\n"
                             "  system:\n    enabled: yes\ncache:\n  enabled: false\n"));
  AgentManager m(cfgPath, log.logger, "v1", options);
  ASSERT_FALSE(m.start());
  // The CPU and memory switches are read and consulted nowhere.
  EXPECT_TRUE(log.sink.contains("Starting CPU metrics collection"));
  EXPECT_TRUE(log.sink.contains("Starting memory metrics collection"));
  EXPECT_TRUE(log.sink.contains("Disk collector is disabled in configuration"));
  EXPECT_TRUE(log.sink.contains("Network collector is disabled in configuration"));
  EXPECT_FALSE(log.sink.contains("Starting disk metrics collection"));
  EXPECT_TRUE(log.sink.contains("Starting system metrics collection"));
  EXPECT_FALSE(log.sink.contains("Metric cache enabled"));
  EXPECT_FALSE(log.sink.contains("Starting metric cache"));
  m.stop();
}

// A one-second interval keeps collections flowing, so the test can see that the old components
// still send after a failed reload.
TEST_F(ManagerFixture, FailedRebuildKeepsTheRunningComponentsUntouched) {
  interval = "1s";
  dir.write("cfg.yaml", yaml());
  AgentManager m(cfgPath, log.logger, "v1", options);
  ASSERT_FALSE(m.start());
  ASSERT_TRUE(gw.waitForMessages(2, 20s));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // load() succeeds although the identity directory does not exist, so the files are only read
    // by onConfigReload(). Two rounds show that a failure leaves the manager able to fail again
    // the same way.
    Error err = m.onConfigReload(load(yaml("", dir.str() + "/missing")));
    // rfind(prefix, 0) == 0 is a starts-with test: the text after the missing path is not pinned.
    EXPECT_EQ(err.text().rfind("failed to reinitialize components: failed to read "
                               "authentication data: failed to read user_uuid from " +
                                   dir.str() + "/missing/.uuid",
                               0),
              0u)
        << err.text();
    EXPECT_TRUE(m.isRunning());
    // Nothing was stopped: the same connection keeps carrying new collections.
    EXPECT_EQ(log.sink.count("Stopping WebSocket sender"), 0u);
    EXPECT_EQ(log.sink.count("Stopping CPU metrics collection"), 0u);
    const auto before = gw.messages().size();
    EXPECT_TRUE(gw.waitForMessages(before + 2, 20s));
    // Still one connection: the sender was neither stopped nor reconnected by the failed reload.
    EXPECT_EQ(gw.connections(), 1u);
  }

  // A later valid file rebuilds and starts everything again.
  ASSERT_FALSE(m.onConfigReload(load(yaml())));
  EXPECT_EQ(log.sink.count("Stopping WebSocket sender"), 1u);
  EXPECT_TRUE(gw.waitForConnections(2, 20s));

  m.stop();
  // Both counts reach 2: one stop from the reload's rebuild and one from stop(). A reload after
  // stop() is refused.
  EXPECT_EQ(log.sink.count("Stopping WebSocket sender"), 2u);
  EXPECT_EQ(log.sink.count("Stopping metric cache"), 2u);
  EXPECT_EQ(m.onConfigReload(load(yaml())).text(), "agent manager is stopped");
}

TEST_F(ManagerFixture, ValidReloadRebuildsEverythingWithoutGrowingThreads) {
  dir.write("cfg.yaml", yaml());
  AgentManager m(cfgPath, log.logger, "v1", options);
  ASSERT_FALSE(m.start());
  ASSERT_TRUE(gw.waitForMessages(2, 20s));
  const Config reloaded = load(yaml("metrics_prefix: next_\n"));

  ASSERT_FALSE(m.onConfigReload(reloaded));
  // The thread count is taken after the first rebuild, so the ten further rebuilds must each
  // release the threads they replace. 11 counts the first reload plus the ten.
  const int threads = threadCount();
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(m.onConfigReload(reloaded));
  EXPECT_EQ(threadCount(), threads);
  EXPECT_EQ(log.sink.count("Configuration reload completed successfully"), 11u);
  EXPECT_EQ(log.sink.count("Applying new configuration"), 11u);

  // The new prefix reaches the gateway.
  bool sawNext = false;
  // Polls for up to 20 s in 200 ms waits, rescanning every message each round, until some series'
  // first label value starts with the new prefix.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!sawNext && std::chrono::steady_clock::now() < deadline) {
    gw.waitForMessages(gw.messages().size() + 1, 200ms);
    for (const auto& msg : gw.messages()) {
      auto env = test::decodeEnvelope(msg.payload);
      if (!env.ok()) continue;
      for (const auto& ts : env->series)
        sawNext = sawNext || ts.labels[0].value.rfind("next_", 0) == 0;
    }
  }
  EXPECT_TRUE(sawNext);
  m.stop();
}

// The yaml lists env before az, but the expected order puts az first: static labels are sorted by
// name. They sit after job and before user_uuid; machine_id at n-1 is not checked here.
TEST_F(ManagerFixture, StaticLabelsGoAfterJobSortedByNameAndBeforeTheIdentity) {
  dir.write("cfg.yaml", yaml("labels:\n  env: prod\n  az: eu-1\n"));
  AgentManager m(cfgPath, log.logger, "v1", options);
  ASSERT_FALSE(m.start());
  ASSERT_TRUE(gw.waitForMessages(2, 20s));
  // Index 1 skips the first message, the authentication one, and takes the first metrics envelope.
  auto env = test::decodeEnvelope(gw.messages().at(1).payload);
  ASSERT_TRUE(env.ok());
  ASSERT_FALSE(env->series.empty());
  for (const auto& ts : env->series) {
    const auto n = ts.labels.size();
    ASSERT_GE(n, 7u);
    EXPECT_EQ(ts.labels[n - 5].name, "job");
    EXPECT_EQ(ts.labels[n - 4], (Label{"az", "eu-1"}));
    EXPECT_EQ(ts.labels[n - 3], (Label{"env", "prod"}));
    EXPECT_EQ(ts.labels[n - 2].name, "user_uuid");
  }
  m.stop();
}

// The manager is never started: addUserUUIDLabel works on the batch it is given and returns that
// same batch.
TEST_F(ManagerFixture, IdentityLabelsAreAppendedInPlaceEvenTwice) {
  AgentManager m(cfgPath, log.logger, "v1", options);
  AuthData auth{Secret("uu"), Secret("tt"), Secret("mm")};
  MetricBatch batch(3);
  batch[0].labels = {
      {"__name__", "x"}, {"cpu", "0"}, {"mode", "user"}, {"instance", "h"}, {"job", "j"}};
  batch[1].labels = {{"__name__", "y"}, {"user_uuid", "already"}};
  MetricBatch& same = m.addUserUUIDLabel(batch, auth);
  EXPECT_EQ(&same, &batch);
  EXPECT_EQ(batch[0].labels, (std::vector<Label>{{"__name__", "x"},
                                                 {"cpu", "0"},
                                                 {"mode", "user"},
                                                 {"instance", "h"},
                                                 {"job", "j"},
                                                 {"user_uuid", "uu"},
                                                 {"machine_id", "mm"}}));
  // No deduplication: the two labels plus user_uuid and machine_id make 4, with "already" kept.
  EXPECT_EQ(batch[1].labels.size(), 4u);  // a present user_uuid gets a second one
  // A series with no labels gets just the two identity labels.
  EXPECT_EQ(batch[2].labels, (std::vector<Label>{{"user_uuid", "uu"}, {"machine_id", "mm"}}));
  auto debug = log.sink.withMessage("Added user_uuid and machine_id labels to metrics");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].field("metrics_count"), "3");

  // An empty batch still logs the debug line, with metrics_count "0".
  MetricBatch empty;
  m.addUserUUIDLabel(empty, auth);
  EXPECT_EQ(log.sink.withMessage("Added user_uuid and machine_id labels to metrics")[1].field(
                "metrics_count"),
            "0");
}

TEST_F(ManagerFixture, ABlankIdentityFailsTheStartAndTheFirstBatchStillGuards) {
  struct Case {
    const char* file;
    const char* field;
    const char* fatal;  // the last guard, at the first batch
  };
  const Case cases[] = {
      {".machine_id", "machine_id", "machine_id is required but not available - stopping agent"},
      {".uuid", "user_uuid", "user_uuid is required but not available - stopping agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A file holding only whitespace counts as empty. The start fails with the nested error chain,
    // and no connection is ever opened.
    dir.write(c.file, " \n");
    dir.write("cfg.yaml", yaml());
    AgentManager m(cfgPath, log.logger, "v1", options);
    const std::string path = dir.str() + "/" + c.file;
    EXPECT_EQ(m.start().text(),
              "failed to initialize components: failed to read authentication "
              "data: failed to read " +
                  std::string(c.field) + " from " + path + ": file is empty: " + path);
    EXPECT_EQ(gw.connections(), 0u) << "nothing is sent with a blank identity";
    // The file is restored so the manager built inside the death test can be constructed.
    dir.write(c.file, "restored");

    // The threadsafe style re-executes the test binary for the child, as the fixture already runs
    // threads such as the gateway's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool blankUser = std::string(c.field) == "user_uuid";
    // Only the case's field is blank; the other identity value and the token are set.
    AuthData blank{Secret(blankUser ? "" : "u"), Secret("t"), Secret(blankUser ? "m" : "")};
    // The child logs to stderr, where EXPECT_EXIT matches c.fatal. If the guard does not end the
    // process, std::_Exit(4) makes the exit code differ from the expected 1.
    EXPECT_EXIT(
        {
          StderrSink sink;
          Logger logger(sink);
          AgentManager guard(cfgPath, logger, "v1", options);
          MetricBatch batch(1);
          guard.addUserUUIDLabel(batch, blank);
          std::_Exit(4);
        },
        testing::ExitedWithCode(1), c.fatal);
  }
}

// Records what the manager tells systemd; safe from any thread.
class RecordingNotifier : public LifecycleNotifier {
 public:
  void ready() override { add("READY"); }
  void reloading() override { add("RELOADING"); }
  void stopping() override { add("STOPPING"); }
  void status(std::string_view) override {}
  void watchdog() override { add("WATCHDOG"); }
  // The 200 ms period is what the test's 700 ms wedge is measured against.
  std::optional<Duration> watchdogPeriod() const override { return 200ms; }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t count(const std::string& what) const {
    auto all = calls();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), what));
  }
  bool waitFor(const std::string& what, std::size_t n) const {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      if (count(what) >= n) return true;
    }
    return false;
  }

 private:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// The notifier is handed over through options before construction, so READY can be recorded as the
// first call.
TEST_F(ManagerFixture, TellsSystemdItsStatesAndPingsOnlyWhileTheSchedulerRuns) {
  interval = "1s";
  dir.write("cfg.yaml", yaml());
  RecordingNotifier notifier;
  options.notifier = &notifier;
  AgentManager m(cfgPath, log.logger, "v9.9.9", options);
  ASSERT_FALSE(m.start());
  ASSERT_TRUE(notifier.waitFor("WATCHDOG", 3));
  EXPECT_EQ(notifier.calls().front(), "READY");

  // A wedged scheduler: no collection completes and no ping goes out until it runs again.
  std::mutex mu;
  std::condition_variable cv;
  bool wedged = false, release = false;
  // The posted task blocks the loop's thread until release is set. The wedged handshake makes sure
  // the ping count is read only once the loop is actually blocked.
  m.loop().post([&] {
    std::unique_lock lock(mu);
    wedged = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return wedged; });
  }
  const std::size_t before = notifier.count("WATCHDOG");
  std::this_thread::sleep_for(700ms);  // more than three ping periods
  // Unchanged count: pings are driven by the loop, so a blocked loop sends none.
  EXPECT_EQ(notifier.count("WATCHDOG"), before);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Two more pings after release show pinging resumes once the loop runs again.
  ASSERT_TRUE(notifier.waitFor("WATCHDOG", before + 2));

  // A reload is framed by RELOADING and READY; the stop says STOPPING, and no ping follows.
  ASSERT_FALSE(m.forceReload());
  m.stop();
  std::vector<std::string> states;
  // Pings are filtered out because how many arrive depends on timing; only the state calls have a
  // fixed sequence.
  for (const auto& c : notifier.calls()) {
    if (c != "WATCHDOG") states.push_back(c);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"READY", "RELOADING", "READY", "STOPPING"}));
  const auto calls = notifier.calls();
  // The unfiltered list must also end with STOPPING: no ping goes out after the stop.
  EXPECT_EQ(calls.back(), "STOPPING");
}

}  // namespace
}  // namespace halvern
