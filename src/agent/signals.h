// Signal handling of the agent process. SIGHUP is held back from the first line of main, so
// that a reload request during the start neither kills the agent nor gets lost: it is applied
// once the start is over. SIGINT and SIGTERM keep their default action until then.
#pragma once

#include "agent/agent_manager.h"
#include "common/logger.h"

namespace halvern {

// Blocks SIGHUP for the calling thread and every thread it starts later. First thing in main.
void holdReloadSignal();

// Installs the handlers and serves signals on the calling thread, forever: the first SIGINT or
// SIGTERM stops the manager and ends the process with status 0; SIGHUP reloads the
// configuration (one that arrived during the start is applied now). Never returns.
[[noreturn]] void serveSignals(AgentManager& manager, Logger& logger);

}  // namespace halvern
