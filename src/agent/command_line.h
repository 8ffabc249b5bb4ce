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
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage text printed for -h and after a parse error: the options sorted by name.
std::string usageText(const std::string& program);

}  // namespace halvern
