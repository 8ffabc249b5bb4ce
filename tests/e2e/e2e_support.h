// What the end-to-end tests share: the built agent and its three identity files.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace halvern::test {

inline const std::string kAgent = std::string(HALVERN_BINARY_DIR) + "/halvern-metric-agent";

inline void writeIdentity(const TempDir& dir, const std::string& user, const std::string& token,
                          const std::string& machine) {
  dir.write(".uuid", user);
  dir.write(".token", token);
  dir.write(".machine_id", machine);
}

}  // namespace halvern::test
