// The agent's identity, read from three small credential files at every build of the components.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/logger.h"
#include "common/result.h"
#include "common/secret.h"

namespace halvern {

// A credential is a few dozen bytes; anything near this size is a wrong path (a log, a device
// behind a link), refused before it costs memory.
inline constexpr std::size_t kMaxCredentialFileBytes = 65536;

// Created whole, never changed; shared read-only by the manager and the sender.
struct AuthData {
  Secret UserUUID;
  Secret AgentToken;
  Secret MachineID;
};

// The trimmed content of a credential file, which must be a regular file (symbolic links
// followed) of at most kMaxCredentialFileBytes. `logger` may be null. A missing file's error
// names the absolute path tried, and for a relative one that it was taken from the working
// directory.
Result<std::string> readFileContent(const std::string& path, std::string_view field,
                                    Logger* logger);

// One step of readAuthData: the file of `field` ("user_uuid", "agent_token" or "machine_id"),
// its failure wrapped as "failed to read <field> from <path>". The user UUID and the machine id
// label every series, so a file holding nothing but white space is refused for them.
Result<std::string> readAuthField(const std::string& path, std::string_view field, Logger* logger);

// The content of a private key file (a client TLS key). The key is a credential: the file must be
// regular, and nobody but its owner and, for a root-owned file, its group may reach it. Owned by
// the agent's user, its mode allows the owner alone (0600, 0400); owned by root, the group may
// also read it (0640, 0440: a package's root:group file, a Kubernetes Secret with fsGroup); owned
// by anybody else, it is refused. Errors name the file and the fault, never the content.
Result<Secret> readPrivateKeyFile(const std::string& path);

// Reads the user UUID, agent token and machine id files, in that order; the first failure ends
// the reading. `logger` may be null.
Result<AuthData> readAuthData(const std::string& userUUIDPath, const std::string& agentTokenPath,
                              const std::string& machineIDPath, Logger* logger);

}  // namespace halvern
