// The command line, the version lookup and the start-up failures, run on the built binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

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

// The options a usage text or a manual page names, without their dashes; -h/--help left out
// (the agent's usage text does not list it).
std::set<std::string> optionNames(const std::string& text, bool manualPage) {
  std::set<std::string> names;
  std::istringstream lines(text);
  bool tagged = false;  // in a manual page the line after .TP names the option
  for (std::string line; std::getline(lines, line);) {
    std::string name;
    if (manualPage && tagged && (line.starts_with(".B \\-") || line.starts_with(".BI \\-"))) {
      // ".BI \-\-tls\-cert " file"": roff writes each hyphen as \-.
      for (std::size_t i = line.find(' ') + 1; i < line.size() && line[i] != ' '; ++i) {
        if (line[i] != '\\') name += line[i];
      }
    } else if (!manualPage && line.starts_with("  -")) {
      name = line.substr(2, line.find_first_of(" ,", 2) - 2);  // "  -name type" or "  --name ARG"
    }
    tagged = line == ".TP";
    name.erase(0, name.find_first_not_of('-'));
    if (!name.empty() && name != "h" && name != "help") names.insert(name);
  }
  return names;
}

// Each manual page and its program's usage text describe the same options, so that neither can
// gain or lose one without the other.
TEST(EntryPointTest, ManualPagesListTheOptionsOfTheUsageTexts) {
  struct Case {
    std::string program;
    const char* page;
  };
  const Case cases[] = {
      {kAgent, "halvern-metric-agent.1"},
      {std::string(HALVERN_BINARY_DIR) + "/halvern-local-gateway", "halvern-local-gateway.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    auto r = runProcess({c.program, "-h"}, TempDir().str());
    ASSERT_EQ(r.status, 0);
    const std::set<std::string> usage = optionNames(r.out + r.err, false);
    ASSERT_GE(usage.size(), 4u) << r.out << r.err;
    std::ifstream page(std::string(HALVERN_FIXTURES) + "/../../packaging/man/" + c.page);
    ASSERT_TRUE(page.is_open());
    std::stringstream text;
    text << page.rdbuf();
    EXPECT_EQ(optionNames(text.str(), true), usage);
  }
}

TEST(EntryPointTest, StartFailuresEndWithOneFatalEntry) {
  struct Case {
    const char* name;
    std::string config;  // empty: no file written
    std::vector<std::string> args;
    std::string error;
    bool json = false;  // the configuration loads and asks for JSON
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
       "occurred:\\n[validation] line 2: log.level: invalid log level: verbose (valid: debug, "
       "info, warn, error, fatal, panic)\\n[validation] line 5: cache.max_retry_attempts: cannot "
       "be negative"},
      {"strict configuration with an unknown key",
       "strict_config: true\nsend:\n  intervall: 10s\n",
       {"-config=cfg.yaml"},
       "failed to load configuration: configuration validation failed: [validation] line 3: "
       "send.intervall: unknown configuration key (strict_config)"},
      // The file loads: the announcement waits for its format, and is written at every level.
      {"missing credentials",
       "log:\n  format: json\n  level: error\n",
       {"-config", "cfg.yaml"},
       "failed to initialize components: failed to read authentication data: failed to read "
       "user_uuid from ./.uuid: file does not exist: ",
       true},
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
    // The announcement comes first: in the configured form when the file loads, else in the
    // initial text form, as the failure itself.
    if (c.json) {
      std::istringstream lines(r.err);
      std::string line;
      int count = 0;
      while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(line.front(), '{') << line;
        EXPECT_EQ(line.back(), '}') << line;
      }
      EXPECT_EQ(count, 2) << r.err;
      EXPECT_EQ(r.err.find("{\"time\":"), 0u) << r.err;
      EXPECT_LT(r.err.find("\"msg\":\"Starting Halvern Metric Agent\",\"version\":\"v0.17.1\""),
                r.err.find("Failed to start agent manager"))
          << r.err;
    } else {
      EXPECT_EQ(r.err.rfind("time=", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("msg=\"Starting Halvern Metric Agent\" version=v0.17.1"),
                std::string::npos);
    }
    EXPECT_EQ(countOf(r.err, "Failed to start agent manager"), 1) << r.err;
    EXPECT_EQ(countOf(r.err, "level=fatal") + countOf(r.err, "\"level\":\"fatal\""), 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace halvern
