// The command line: -config PATH and -version, in the usual single- or double-dash forms.
#pragma once

#include <string>
#include <vector>

namespace halvern {

struct CommandLine {
  std::string configPath = "./config/config.yaml";
  bool showVersion = false;
};

struct ParsedCommandLine {
  enum class Outcome { Run, Help, Invalid } outcome = Outcome::Run;
  CommandLine values;
  std::string error;  // for Invalid: what to print before the usage text
};

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage text printed for -h and after a parse error.
std::string usageText(const std::string& program);

}  // namespace halvern
