// The agent's identity, read from three small credential files at every build of the components.
#pragma once

#include <string>

#include "common/logger.h"
#include "common/result.h"
#include "common/secret.h"

namespace halvern {

// Created whole, never changed; shared read-only by the manager and the sender.
struct AuthData {
  Secret UserUUID;
  Secret AgentToken;
  Secret MachineID;
};

// The trimmed content of a credential file. `logger` may be null.
Result<std::string> readFileContent(const std::string& path, std::string_view field,
                                    Logger* logger);

// Reads the user UUID, agent token and machine id files, in that order; the first failure ends
// the reading. `logger` may be null.
Result<AuthData> ReadAuthData(const std::string& userUUIDPath, const std::string& agentTokenPath,
                              const std::string& machineIDPath, Logger* logger);

}  // namespace halvern
