/*
 * Turns the words after the program name into a ParsedCommandLine. Each word with one or two
 * leading dashes is split at its first '=' into a name and a value, then matched against help, the
 * switch table or -config, and written over the CommandLine defaults. The first bad word returns
 * Invalid with its message, and help returns Help at once. usageText gives the text main prints in
 * both cases.
 */
#include "agent/command_line.h"

#include <string_view>

namespace halvern {
namespace {

// Only these exact spellings count, so "yes" or "TRUE " fail and leave `out` unchanged. The comma
// expression sets `out`, then returns true.
bool parseBool(std::string_view v, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (v == t) return out = true, true;
  }
  for (auto f : kFalse) {
    if (v == f) return out = false, true;
  }
  return false;
}

// Links a switch name to the CommandLine member it sets, so one loop through a pointer-to-member
// handles every switch.
struct Switch {
  std::string_view name;
  bool CommandLine::*field;
};
constexpr Switch kSwitches[] = {
    {"version", &CommandLine::showVersion},
    {"check-config", &CommandLine::checkConfig},
    {"once", &CommandLine::once},
};

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine result;
  // Records the failure and returns a copy of `result`, so each error path is a single return.
  auto invalid = [&](std::string message) {
    result.outcome = ParsedCommandLine::Outcome::Invalid;
    result.error = std::move(message);
    return result;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Parsing stops at the first word that is not an option, and after a lone "--".
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      // A lone "--" is consumed (++i), so the word after it is the first leftover.
      if (name.empty()) {
        ++i;
        break;
      }
    }
    // Rejects forms such as "---x", "-=v" and "--=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return invalid("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool hasValue = false;
    // Only the first '=' splits, so "-config=a=b" gives the path "a=b", and "-config=" gives an
    // empty path.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // Help wins even with a value ("-help=x"), but only when it comes before any bad word.
    if (name == "h" || name == "help") {
      result.outcome = ParsedCommandLine::Outcome::Help;
      return result;
    }
    const Switch* flag = nullptr;
    for (const Switch& s : kSwitches) {
      if (s.name == name) flag = &s;
    }
    if (flag != nullptr) {
      bool on = true;
      // A bare switch turns on. A repeat overrides an earlier one, so "-once -once=0" leaves it
      // off.
      if (hasValue && !parseBool(value, on)) {
        return invalid("invalid boolean value \"" + std::string(value) + "\" for -" +
                       std::string(name) + ": parse error");
      }
      result.values.*(flag->field) = on;
    } else if (name == "config") {
      if (!hasValue) {
        if (i + 1 >= args.size()) return invalid("flag needs an argument: -config");
        // The next word is taken whatever it is: "-config -once" sets the path to "-once".
        value = args[++i];
      }
      result.values.configPath = std::string(value);
    } else {
      return invalid("flag provided but not defined: -" + std::string(name));
    }
  }
  // Leftover words are otherwise ignored. When both switches are set, the message names
  // -check-config.
  if (i < args.size() && (result.values.checkConfig || result.values.once)) {
    const char* flag = result.values.checkConfig ? "-check-config" : "-once";
    return invalid("unexpected argument \"" + args[i] + "\": " + flag +
                   " takes no argument; name the configuration file with -config FILE");
  }
  return result;
}

std::string usageText(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -check-config\n"
         "    \tCheck the configuration and credential files, print every problem and exit\n"
         "  -config string\n"
         "    \tPath to configuration file (default \"./config/config.yaml\")\n"
         "  -once\n"
         "    \tCollect once, print the series in the Prometheus text format and exit\n"
         "  -version\n"
         "    \tShow version information\n";
}

}  // namespace halvern
