// Credential files: each file's whole content, trimmed, is the value.
#include "config/auth.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/file_util.h"

namespace halvern {

Result<std::string> readFileContent(const std::string& path, std::string_view field,
                                    Logger* logger) {
  // Only a missing file gets its own message; any other status failure is left to the read,
  // whose error then names the real cause.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Error::make("file does not exist: " + path);
  }
  std::string content;
  if (Error err = readFileInto(path, content)) return Error::wrap("failed to read file", err);
  std::string value(trimSpace(content));
  if (logger != nullptr) {
    logger->debug("Read authentication data from file",
                  {{"file_path", path}, {"field", field}, {"value", Secret(value)}});
  }
  return value;
}

Result<AuthData> ReadAuthData(const std::string& userUUIDPath, const std::string& agentTokenPath,
                              const std::string& machineIDPath, Logger* logger) {
  Result<std::string> userUUID = readFileContent(userUUIDPath, "user_uuid", logger);
  if (!userUUID) {
    return Error::wrap("failed to read user_uuid from " + userUUIDPath, userUUID.error());
  }
  Result<std::string> agentToken = readFileContent(agentTokenPath, "agent_token", logger);
  if (!agentToken) {
    return Error::wrap("failed to read agent_token from " + agentTokenPath, agentToken.error());
  }
  Result<std::string> machineID = readFileContent(machineIDPath, "machine_id", logger);
  if (!machineID) {
    return Error::wrap("failed to read machine_id from " + machineIDPath, machineID.error());
  }
  return AuthData{Secret(std::move(*userUUID)), Secret(std::move(*agentToken)),
                  Secret(std::move(*machineID))};
}

}  // namespace halvern
