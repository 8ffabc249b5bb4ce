// The command line's forms; the exit statuses are checked on the built binary (e2e).
#include "agent/command_line.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

using Outcome = ParsedCommandLine::Outcome;

// Each case gives the arguments, the expected outcome, and the values or error text. Flags take
// one or two dashes and an "=value" form, and a later occurrence overrides an earlier one. "true",
// "false" and "1" are accepted, but "yes" and "2" are not.
TEST(CommandLine, SwitchesAndTheConfigPathInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    CommandLine want;
    std::string error;
  };
  // A default CommandLine carries the default configuration path with every switch off. The
  // aggregate order is configPath, showVersion, checkConfig, once.
  const CommandLine none;
  const Case cases[] = {
      {{}, Outcome::Run, none, ""},
      {{"-check-config"}, Outcome::Run, {none.configPath, false, true, false}, ""},
      {{"--check-config", "-config", "a.yaml"}, Outcome::Run, {"a.yaml", false, true, false}, ""},
      {{"-check-config=true", "--config=b.yaml"}, Outcome::Run, {"b.yaml", false, true, false}, ""},
      {{"-once"}, Outcome::Run, {none.configPath, false, false, true}, ""},
      {{"--once=1", "-once=false"}, Outcome::Run, none, ""},
      {{"-once", "-version"}, Outcome::Run, {none.configPath, true, false, true}, ""},
      // A switch never takes the next word: what follows ends the options, and -once or
      // -check-config refuse it rather than run on the default file.
      {{"-once", "false", "-check-config"},
       Outcome::Invalid,
       none,
       "unexpected argument \"false\": -once takes no argument; name the configuration file "
       "with -config FILE"},
      {{"-check-config", "/etc/agent.yaml"},
       Outcome::Invalid,
       none,
       "unexpected argument \"/etc/agent.yaml\": -check-config takes no argument; name the "
       "configuration file with -config FILE"},
      {{"-config", "a.yaml", "-once", "--", "-x"},
       Outcome::Invalid,
       none,
       "unexpected argument \"-x\": -once takes no argument; name the configuration file with "
       "-config FILE"},
      {{"-once", "--"}, Outcome::Run, {none.configPath, false, false, true}, ""},
      // A plain run ignores what follows the options, as before.
      {{"-config", "a.yaml", "extra"}, Outcome::Run, {"a.yaml", false, false, false}, ""},
      {{"-once=yes"},
       Outcome::Invalid,
       none,
       "invalid boolean value \"yes\" for -once: parse error"},
      {{"-check-config=2"},
       Outcome::Invalid,
       none,
       "invalid boolean value \"2\" for -check-config: parse error"},
      {{"-check"}, Outcome::Invalid, none, "flag provided but not defined: -check"},
      {{"-once", "--help"}, Outcome::Help, {none.configPath, false, false, true}, ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ParsedCommandLine parsed = parseCommandLine(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome);
    EXPECT_EQ(parsed.error, c.error);
    // Invalid outcomes are judged by their error text alone. A Help outcome still returns the
    // values parsed before "--help".
    if (c.outcome == Outcome::Invalid) continue;
    EXPECT_EQ(parsed.values.configPath, c.want.configPath);
    EXPECT_EQ(parsed.values.showVersion, c.want.showVersion);
    EXPECT_EQ(parsed.values.checkConfig, c.want.checkConfig);
    EXPECT_EQ(parsed.values.once, c.want.once);
  }
}

}  // namespace
}  // namespace halvern
