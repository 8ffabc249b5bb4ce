#include "config/check.h"

#include <string_view>

#include "config/auth.h"

namespace halvern {
namespace {

// One problem per line: a text that holds line ends (an expression written with one) keeps them
// visible without breaking the list.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void logUnknownKeys(Logger& logger, const std::vector<UnknownKey>& keys) {
  for (const UnknownKey& k : keys) {
    logger.warn("Unknown configuration key", {{"key", k.key}, {"line", k.line}});
  }
}

void logKeyFindings(Logger& logger, const KeyFindings& findings) {
  logUnknownKeys(logger, findings.unknown);
  for (const DuplicateKey& k : findings.duplicates) {
    logger.warn("Duplicate configuration key",
                {{"key", k.key}, {"line", k.line}, {"first_line", k.firstLine}});
  }
}

std::vector<std::string> checkConfig(const std::string& path) {
  std::vector<std::string> problems;
  Config config = defaultConfig();
  KeyFindings findings;
  if (!path.empty()) {
    if (Error err = loadFromFile(path, config, LoadOptions{}, &findings)) {
      problems.push_back(oneLine(Error::wrap("failed to load config from file", err).text()));
      return problems;
    }
  }
  for (const UnknownKey& k : findings.unknown) {
    problems.push_back("line " + std::to_string(k.line) + ": unknown configuration key " +
                       oneLine(k.key));
  }
  for (const DuplicateKey& k : findings.duplicates) {
    problems.push_back("line " + std::to_string(k.line) + ": duplicate configuration key " +
                       oneLine(k.key) + " (first at line " + std::to_string(k.firstLine) +
                       "; this one applies)");
  }
  // Validation compiles every expression with the syntax the collectors apply them with.
  for (const ConfigProblem& p : validationProblems(config, &findings)) {
    problems.push_back(oneLine(p.text()));
  }
  // Each file on its own, so that one run names every unreadable one; an empty path is already a
  // validation problem.
  const std::pair<const std::string*, std::string_view> files[] = {
      {&config.Varnholt.UserUUID, "user_uuid"},
      {&config.Varnholt.AgentToken, "agent_token"},
      {&config.Varnholt.MachineID, "machine_id"},
  };
  for (const auto& [file, field] : files) {
    if (file->empty()) continue;
    Result<std::string> value = readAuthField(*file, field, nullptr);
    if (!value) {
      problems.push_back(
          oneLine(Error::wrap("failed to read authentication data", value.error()).text()));
    }
  }
  return problems;
}

}  // namespace halvern
