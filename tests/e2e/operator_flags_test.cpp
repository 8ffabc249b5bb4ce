// The operator's flags on the built binary: -check-config and -once, their output and exit
// statuses, and that neither dials the gateway.
#include <gtest/gtest.h>

#include <set>

#include "e2e_support.h"
#include "exposition/parser.h"
#include "support/gateway/test_gateway.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::countOf;
using test::kAgent;
using test::runProcess;
using test::TempDir;
using test::TestGateway;

// Lines 1 to 5 name the gateway and the credential files; `rest` starts on line 6.
std::string config(const TestGateway& gw, const std::string& rest = "") {
  return "varnholt:\n  url: " + gw.url() +
         "\n  user_uuid: .uuid\n  agent_token: .token\n  machine_id: .machine_id\n" + rest;
}

// Whatever the flag did, the gateway never saw a connection.
void expectNoConnection(const TestGateway& gw) {
  // A true result within the 200 ms wait means at least one connection was accepted, and that
  // fails the test.
  EXPECT_FALSE(gw.waitForAccepted(1, 200ms)) << "the gateway was dialled";
}

// A table of cases: every problem is reported on its own stderr line, with status 1 if there is
// any problem and 0 if there is none, and stdout stays empty.
TEST(OperatorFlags, CheckConfigPrintsEveryProblemAndExitsOneOrZero) {
  struct Case {
    const char* name;
    std::string rest;  // appended to the configuration; "-" writes no file
    // Whether the three credential files are written next to the configuration.
    bool credentials;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;  // the whole standard error, line by line
  };
  // The third case expects all six problems, not only the first one found. The "double dash and
  // value" case shows that the --flag=value spelling is accepted like the single-dash form.
  const Case cases[] = {
      {"clean", "labels: {env: prod}\n", true, {"-check-config", "-config", "cfg.yaml"}, 0, {}},
      {"double dash and value", "", true, {"--check-config=true", "--config=cfg.yaml"}, 0, {}},
      {"unknown key and no credentials",
       "colector:\n  system: {enabled: true}\n",
       false,
       {"-check-config", "-config", "cfg.yaml"},
       1,
       {"line 6: unknown configuration key colector",
        "line 7: unknown configuration key colector.system",
        "line 7: unknown configuration key colector.system.enabled",
        "failed to read authentication data: failed to read user_uuid from .uuid: file does not "
        "exist: DIR/.uuid (relative paths are taken from the working directory)",
        "failed to read authentication data: failed to read agent_token from .token: file does "
        "not exist: DIR/.token (relative paths are taken from the working directory)",
        "failed to read authentication data: failed to read machine_id from .machine_id: file "
        "does not exist: DIR/.machine_id (relative paths are taken from the working "
        "directory)"}},
      {"missing file",
       "-",
       true,
       {"-check-config", "-config", "nope.yaml"},
       1,
       {"failed to load config from file: failed to read config file: open nope.yaml: no such "
        "file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestGateway gw;
    // The "-" sentinel leaves cfg.yaml unwritten, although the "missing file" case names nope.yaml
    // anyway.
    if (c.rest != "-") dir.write("cfg.yaml", config(gw, c.rest));
    if (c.credentials) test::writeIdentity(dir, "u-1\n", "t-1\n", "m-1\n");
    std::vector<std::string> argv{kAgent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Running the agent in the temporary directory is what makes the relative credential paths
    // resolve there.
    auto r = runProcess(argv, dir.str());
    EXPECT_EQ(r.status, c.status);
    std::string want;
    // The line is taken by value so that replace edits a copy, not the table.
    for (std::string line : c.lines) {
      // This replaces the three characters "DIR" and keeps the slash, so "DIR/.uuid" becomes
      // "<tmpdir>/.uuid". Only the first occurrence on each line is replaced.
      if (auto at = line.find("DIR/"); at != std::string::npos) line.replace(at, 3, dir.str());
      want += line + "\n";
    }
    // The whole of stderr is compared exactly, so the order of lines matters and any extra line
    // fails. An empty `lines` means stderr must be empty.
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.out, "");
    expectNoConnection(gw);
  }
}

// "-check-config FILE" reads as "check FILE"; checking ./config/config.yaml instead and saying
// it is fine would be a lie about FILE.
TEST(OperatorFlags, StrayArgumentsAreABadCommandLine) {
  // Each case carries a positional argument that none of the flags takes, including one after
  // "--".
  const std::vector<std::vector<std::string>> cases = {
      {"-check-config", "cfg.yaml"},
      {"-check-config", "-config", "cfg.yaml", "extra"},
      {"-once", "cfg.yaml"},
      {"--once", "--", "cfg.yaml"},
  };
  for (const auto& args : cases) {
    // Every case has at least two entries, so args[1] exists.
    SCOPED_TRACE(args[0] + " " + args[1]);
    TempDir dir;
    TestGateway gw;
    // A good configuration where the default path points, so only the refusal can fail it.
    dir.write("config/config.yaml", config(gw));
    // cfg.yaml is valid too, so no reading of the stray argument as a configuration could fail the
    // run; status 2 can only come from the refusal.
    dir.write("cfg.yaml", config(gw));
    test::writeIdentity(dir, "u-1\n", "t-1\n", "m-1\n");
    std::vector<std::string> argv{kAgent};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runProcess(argv, dir.str());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 is the starts-with idiom: stderr must begin with this message.
    EXPECT_EQ(r.err.rfind("unexpected argument \"", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("name the configuration file with -config FILE\nUsage of "),
              std::string::npos)
        << r.err;
    // No structured log line may appear, so the refusal comes before any logging.
    EXPECT_EQ(r.err.find("level="), std::string::npos) << r.err;
    expectNoConnection(gw);
  }
}

TEST(OperatorFlags, OncePrintsEverySeriesInTheTextFormatWithoutDialling) {
  TempDir dir;
  TestGateway gw;
  test::writeIdentity(dir, "u-1\n", "t-1\n", "m-1\n");
  dir.write("cfg.yaml", config(gw, "labels: {env: prod}\ncolector: 1\n"));
  auto r = runProcess({kAgent, "-once", "-config", "cfg.yaml"}, dir.str());
  ASSERT_EQ(r.status, 0) << r.err;
  expectNoConnection(gw);

  auto parsed = exposition::parseExposition(r.out, {64 << 20, 1000000});
  ASSERT_TRUE(parsed) << parsed.error().text();
  std::set<std::string> families;
  for (const auto& f : parsed->families) {
    families.insert(f.name);
    // vmstat's and netstat's counters are untyped, as the node exporter types them.
    const bool untyped =
        f.name.starts_with("halvern_vmstat_") || f.name.starts_with("halvern_netstat_");
    // The untyped prefixes are checked first, so halvern_vmstat_x_total is untyped; otherwise a
    // _total suffix means a counter, as in halvern_cpu_seconds_total, and anything else is a
    // gauge.
    const auto want = untyped                      ? exposition::MetricType::kUntyped
                      : f.name.ends_with("_total") ? exposition::MetricType::kCounter
                                                   : exposition::MetricType::kGauge;
    EXPECT_EQ(f.type, want) << f.name;
  }
  for (const char* name : {"halvern_cpu_seconds_total", "halvern_memory_total_kilobytes",
                           "halvern_network_receive_bytes_total", "halvern_agent_info",
                           "halvern_filesystem_size_bytes"}) {
    EXPECT_TRUE(families.contains(name)) << name;
  }
  for (const auto& s : parsed->series) {
    EXPECT_TRUE(families.contains(s.name)) << s.name << " has no TYPE line";
    const auto n = s.labels.size();
    // This guards the n-3 index; the last three labels must be the configured env label followed
    // by the two identity labels, in that order.
    ASSERT_GE(n, 5u) << s.name;
    EXPECT_EQ(s.labels[n - 3], (Label{"env", "prod"})) << s.name;
    EXPECT_EQ(s.labels[n - 2], (Label{"user_uuid", "u-1"})) << s.name;
    EXPECT_EQ(s.labels[n - 1], (Label{"machine_id", "m-1"})) << s.name;
    EXPECT_TRUE(s.timestampMs.has_value()) << s.name;
  }
  // Unknown keys are warned about as at a start, with their line; nothing is refused.
  EXPECT_NE(r.err.find("msg=\"Unknown configuration key\" key=colector line=7"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("level=error"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Starting Halvern Metric Agent"), std::string::npos) << r.err;
}

// The first run has no credential files and still succeeds; the second run has an interval of 0s,
// which fails validation.
TEST(OperatorFlags, OnceWithoutIdentityOrWithABadConfiguration) {
  TempDir dir;
  TestGateway gw;
  dir.write("cfg.yaml", config(gw));
  auto r = runProcess({kAgent, "--once", "--config=cfg.yaml"}, dir.str());
  ASSERT_EQ(r.status, 0) << r.err;
  // The warning must appear exactly once, not once per series or per collector.
  EXPECT_EQ(countOf(r.err, "Printing the series without identity labels"), 1) << r.err;
  auto parsed = exposition::parseExposition(r.out, {64 << 20, 1000000});
  ASSERT_TRUE(parsed) << parsed.error().text();
  // A non-empty series list keeps the following check from passing vacuously.
  ASSERT_FALSE(parsed->series.empty());
  // Without identity, job is the last label, so no user_uuid or machine_id label is appended.
  for (const auto& s : parsed->series) EXPECT_EQ(s.labels.back().name, "job") << s.name;

  // The same directory and gateway are reused; only the configuration is overwritten.
  dir.write("cfg.yaml", config(gw, "send:\n  interval: 0s\n"));
  r = runProcess({kAgent, "-once", "-config", "cfg.yaml"}, dir.str());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(countOf(r.err, "level=fatal msg=\"Failed to start agent manager\""), 1) << r.err;
  EXPECT_NE(r.err.find("failed to load configuration: configuration validation failed"),
            std::string::npos)
      << r.err;
  // The gateway is shared by both runs, so this covers both of them.
  expectNoConnection(gw);
}

}  // namespace
}  // namespace halvern
