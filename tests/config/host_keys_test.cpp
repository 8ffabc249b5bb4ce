// The host paths and the instance name: how they are read, judged and expanded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

// An empty Instance means no instance name is set.
TEST(HostKeysTest, DefaultsAreTheMachinesOwnPaths) {
  const Config c = defaultConfig();
  EXPECT_EQ(c.Host.ProcPath, "/proc");
  EXPECT_EQ(c.Host.SysPath, "/sys");
  EXPECT_EQ(c.Host.RootPath, "/");
  EXPECT_EQ(c.Instance, "");
}

// Each file is loaded as a start loads it: what it sets, or every problem with its line.
TEST(HostKeysTest, LoadedAndJudgedWithKeyAndLine) {
  ::setenv("HALVERN_TEST_NODE", "node-7", 1);
  ::unsetenv("HALVERN_TEST_UNSET");
  // In cases where `problems` is not empty, `host` and `instance` are not looked at.
  struct Case {
    const char* name;
    std::string yaml;
    HostConfig host;  // when `problems` is empty
    std::string instance;
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases = {
      {"every key",
       "host:\n  proc_path: /host/proc\n  sys_path: /host/sys\n  root_path: /host/root\n"
       "instance: node-1\n",
       {"/host/proc", "/host/sys", "/host/root"},
       "node-1",
       {}},
      {"one key, the others keep their defaults",
       "host:\n  root_path: /rootfs/\n",
       {"/proc", "/sys", "/rootfs/"},
       "",
       {}},
      {"an environment reference is kept as written",
       "instance: ${HALVERN_TEST_NODE}.cluster\n",
       {},
       "${HALVERN_TEST_NODE}.cluster",
       {}},
      {"relative and empty paths",
       "log:\n  level: info\nhost:\n  proc_path: host/proc\n  sys_path: ''\n"
       "  root_path: ./root\n",
       {},
       "",
       {"line 4: host.proc_path: must be an absolute path",
        "line 5: host.sys_path: must be an absolute path",
        "line 6: host.root_path: must be an absolute path"}},
      {"an unset variable",
       "send:\n  interval: 30s\ninstance: ${HALVERN_TEST_UNSET}\n",
       {},
       "",
       {"line 3: instance: environment variable HALVERN_TEST_UNSET is not set"}},
      {"a malformed reference",
       "instance: node-${1x}\n",
       {},
       "",
       {"line 1: instance: malformed environment reference at \"${1x}\" (want ${NAME})"}},
      {"a reference left open",
       "instance: ${NODE\n",
       {},
       "",
       {"line 1: instance: malformed environment reference at \"${NODE\" (want ${NAME})"}},
  };
  // One file, c.yaml, is rewritten for each case, so no case sees another's content.
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> config = loadConfig(dir.write("c.yaml", c.yaml));
    if (c.problems.empty()) {
      ASSERT_TRUE(config.ok()) << config.error().text();
      EXPECT_EQ(config->Host, c.host);
      EXPECT_EQ(config->Instance, c.instance);
      continue;
    }
    ASSERT_FALSE(config.ok());
    // To get every problem, the test repeats the load step by step: it decodes onto the defaults
    // while gathering key findings, expects decoding itself to succeed, and then collects the
    // validation problems with their lines.
    Config decoded = defaultConfig();
    KeyFindings findings;
    ASSERT_FALSE(loadFromFile(dir.str() + "/c.yaml", decoded, {}, &findings));
    std::vector<std::string> got;
    for (const ConfigProblem& p : validationProblems(decoded, &findings)) got.push_back(p.text());
    EXPECT_EQ(got, c.problems);
  }
  // A wrong type is a decoding error, named by its line.
  Config config = defaultConfig();
  // A decoding error is returned directly as an Error and is truthy when set. The substring match
  // leaves room for any prefix around the line and type.
  Error err = loadFromYaml("host:\n  proc_path: [a]\n", config);
  ASSERT_TRUE(err);
  // The text is printed on failure so a changed wording is visible.
  EXPECT_NE(err.text().find("line 2: cannot unmarshal !!seq into string"), std::string::npos)
      << err.text();
}

TEST(HostKeysTest, EnvironmentReferencesExpand) {
  const std::map<std::string, std::string> env = {{"NODE", "n1"}, {"ZONE", "eu"}, {"EMPTY", ""}};
  // Lookups go to the fixed map instead of the process environment. A missing name gives nullptr,
  // which tells unset apart from set but empty.
  auto lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  struct Case {
    std::string text;
    std::string want;  // empty: an error
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"${NODE}", "n1"},
      {"${NODE}.${ZONE}", "n1.eu"},
      {"a$b{c}$", "a$b{c}$"},  // a dollar without a brace is kept
      {"x-${NODE}-y", "x-n1-y"},
      {"${MISSING}", ""},
      {"${EMPTY}", ""},
      {"${}", ""},
      {"${NO DE}", ""},
      {"${NODE", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = expandEnvironment(c.text, lookup);
    // Success is expected exactly when `want` is non-empty. So a variable set to an empty value,
    // as in ${EMPTY}, fails like an unset one, and so do an empty name, a name with a space and an
    // unclosed brace.
    ASSERT_EQ(got.ok(), !c.want.empty()) << (got ? *got : got.error().text());
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace halvern
