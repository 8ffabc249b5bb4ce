// Signal handling once the agent runs: the first SIGINT or SIGTERM stops the manager and ends the
// process with status 0; SIGHUP reloads the configuration file.
#pragma once

#include "agent/agent_manager.h"
#include "common/logger.h"

namespace halvern {

// Installs the handlers and starts the shutdown task; returns at once.
void setupGracefulShutdownWithManager(AgentManager& manager, Logger& logger);

}  // namespace halvern
