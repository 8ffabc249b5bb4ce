// Credential files: each file's whole content, trimmed, is the value.
#include "config/auth.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/file_util.h"
#include "common/text.h"

namespace halvern {
namespace {

// A relative path is named as the absolute one that was tried: a service and an operator's shell
// run in different working directories, and the configured text alone does not show which file
// was missing.
std::string missingFileText(const std::string& path) {
  if (path.starts_with('/')) return "file does not exist: " + path;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  const std::string tried = ec ? path : absolute.lexically_normal().string();
  return "file does not exist: " + tried + " (relative paths are taken from the working directory)";
}

}  // namespace

Result<Secret> readPrivateKeyFile(const std::string& path) {
  Result<std::string> key = readCredentialFile(
      path, kMaxCredentialFileBytes, [](uid_t owner, unsigned mode) -> std::string {
        if (owner != ::geteuid() && owner != 0) {
          return "owned by uid " + std::to_string(owner) +
                 ", neither the agent's user nor root; a private key must be";
        }
        const unsigned allowed = owner == 0 ? 0640u : 0600u;
        if ((mode & 0777u & ~allowed) != 0) {
          return "mode " + octalMode(mode) +
                 " lets other users read or change a private key; make it 0600 (or 0640 owned "
                 "by root)";
        }
        return {};
      });
  if (!key) return key.error();
  return Secret(std::move(*key));
}

Result<std::string> readFileContent(const std::string& path, std::string_view field,
                                    Logger* logger) {
  // Only a missing file gets its own message; any other status failure is left to the read,
  // whose error then names the real cause.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Error::make(missingFileText(path));
  }
  std::string content;
  if (Error err = readRegularFile(path, content, kMaxCredentialFileBytes)) {
    return Error::wrap("failed to read file", err);
  }
  std::string value(trimSpace(content));
  if (logger != nullptr) {
    logger->debug("Read authentication data from file",
                  {{"file_path", path}, {"field", field}, {"value", Secret(value)}});
  }
  return value;
}

Result<std::string> readAuthField(const std::string& path, std::string_view field, Logger* logger) {
  std::string prefix = "failed to read " + std::string(field) + " from " + path;
  Result<std::string> value = readFileContent(path, field, logger);
  if (!value) return Error::wrap(std::move(prefix), value.error());
  // The token may be empty: the gateway decides what it accepts.
  if (value->empty() && field != "agent_token") {
    return Error::wrap(std::move(prefix), Error::make("file is empty: " + path));
  }
  return value;
}

Result<AuthData> readAuthData(const std::string& userUUIDPath, const std::string& agentTokenPath,
                              const std::string& machineIDPath, Logger* logger) {
  Result<std::string> userUUID = readAuthField(userUUIDPath, "user_uuid", logger);
  if (!userUUID) return userUUID.error();
  Result<std::string> agentToken = readAuthField(agentTokenPath, "agent_token", logger);
  if (!agentToken) return agentToken.error();
  Result<std::string> machineID = readAuthField(machineIDPath, "machine_id", logger);
  if (!machineID) return machineID.error();
  return AuthData{Secret(std::move(*userUUID)), Secret(std::move(*agentToken)),
                  Secret(std::move(*machineID))};
}

}  // namespace halvern
