// The command line: -config PATH, -version, -check-config and -once, in the usual single- or
// double-dash forms.
#pragma once

#include <string>
#include <vector>

namespace halvern {

struct CommandLine {
  std::string configPath = "./config/config.yaml";
  bool showVersion = false;
  bool checkConfig = false;  // validate the configuration and credentials, print the problems
  bool once = false;         // collect once, print the series, exit
};

struct ParsedCommandLine {
  enum class Outcome { Run, Help, Invalid } outcome = Outcome::Run;
  CommandLine values;
  std::string error;  // for Invalid: what to print before the usage text
};

// Switches take no value of their own: "-once" sets one, "-once=false" clears it again.
// The options end at the first word that is not one (or after "--"). A run with -check-config or
// -once takes no such word: "-check-config other.yaml" would otherwise check the default file and
// report on it as if it had been the one named, so it is a bad command line.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage text printed for -h and after a parse error: the options sorted by name.
std::string usageText(const std::string& program);

}  // namespace halvern
