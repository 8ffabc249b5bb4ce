// The command line, the version lookup and the start-up failures, run on the built binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using test::countOf;
using test::runProcess;
using test::TempDir;

using test::kAgent;

// A working directory three levels deep, so none of the five VERSION places exists by accident.
struct Workdir {
  TempDir root;
  std::string cwd;
  Workdir() {
    cwd = root.str() + "/a/b/c";
    std::filesystem::create_directories(cwd);
  }
};

TEST(EntryPointTest, VersionLookup) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative to the root
    std::string want;
  };
  const Case cases[] = {
      {"none", {}, "v0.17.1"},
      {"trimmed", {{"a/b/c/VERSION", "1.4.2\n"}}, "v1.4.2"},
      {"already prefixed", {{"a/b/c/VERSION", "v1.4.2"}}, "vv1.4.2"},
      {"empty file", {{"a/b/c/VERSION", ""}}, "v"},
      {"parent", {{"a/b/VERSION", "2.0.0"}}, "v2.0.0"},
      {"grandparent", {{"a/VERSION", " 3.1.0 \t\n"}}, "v3.1.0"},
      {"working directory wins", {{"a/b/c/VERSION", "1.0.0"}, {"a/b/VERSION", "9.9.9"}}, "v1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workdir w;
    for (const auto& [path, content] : c.files) w.root.write(path, content);
    auto r = runProcess({kAgent, "-version", "-config", "missing.yaml"}, w.cwd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Halvern Metric Agent " + c.want + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(EntryPointTest, CommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errContains;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"--help"}, 0, "-config string"},
      {{"-help"}, 0, "  -check-config\n    \tCheck the configuration and credential files"},
      {{"-h", "-once"}, 0, "  -once\n    \tCollect once, print the series"},
      {{"-once=maybe"}, 2, "invalid boolean value \"maybe\" for -once: parse error\nUsage of "},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of "},
      {{"--bogus=1"}, 2, "flag provided but not defined: -bogus"},
      {{"-config"}, 2, "flag needs an argument: -config\nUsage of "},
      {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version"},
      {{"--version"}, 0, "Halvern Metric Agent v0.17.1"},
      {{"-version=true", "-config=missing.yaml"}, 0, "Halvern Metric Agent v0.17.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Workdir w;
    std::vector<std::string> argv{kAgent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProcess(argv, w.cwd);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("level="), std::string::npos) << "nothing may be logged: " << r.err;
  }
}

TEST(EntryPointTest, StartFailuresEndWithOneFatalEntry) {
  struct Case {
    const char* name;
    std::string config;  // empty: no file written
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"missing file",
       "",
       {"-config", "./nope.yaml"},
       "failed to load configuration: failed to load config from file: failed to read config "
       "file: open ./nope.yaml: no such file or directory"},
      {"default path missing",
       "",
       {},
       "failed to load configuration: failed to load config from file: failed to read config "
       "file: open ./config/config.yaml: no such file or directory"},
      {"bare number duration",
       "send:\n  interval: 30\n",
       {"--config=cfg.yaml"},
       "failed to load configuration: failed to load config from file: failed to parse config "
       "file: "},
      {"invalid values",
       "log:\n  level: verbose\n  format: json\ncache:\n  max_retry_attempts: -1\n",
       {"-config=cfg.yaml"},
       "failed to load configuration: configuration validation failed: [system] multiple errors "
       "occurred:\\n[validation] log configuration: [validation] invalid log level: verbose "
       "(valid: debug, info, warn, error, fatal, panic)\\n[validation] cache configuration: "
       "[validation] max_retry_attempts cannot be negative"},
      {"missing credentials",
       "log:\n  format: json\n",
       {"-config", "cfg.yaml"},
       "failed to initialize components: failed to read authentication data: failed to read "
       "user_uuid from ./.uuid: file does not exist: ./.uuid"},
      {"list document", "- a\n- b\n", {"-config", "cfg.yaml"}, "failed to parse config file: "},
      {"binary garbage",
       std::string("\x00\xff\xfe{[\x01", 6),
       {"-config", "cfg.yaml"},
       "failed to parse config file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workdir w;
    if (!c.config.empty()) w.root.write("a/b/c/cfg.yaml", c.config);
    std::vector<std::string> argv{kAgent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProcess(argv, w.cwd);
    EXPECT_EQ(r.status, 1);
    // The announcement comes first and always in the initial text form.
    EXPECT_EQ(r.err.rfind("time=", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("msg=\"Starting Halvern Metric Agent\" version=v0.17.1"),
              std::string::npos);
    EXPECT_EQ(countOf(r.err, "Failed to start agent manager"), 1) << r.err;
    EXPECT_EQ(countOf(r.err, "level=fatal") + countOf(r.err, "\"level\":\"fatal\""), 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace halvern
