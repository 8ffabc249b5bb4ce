// What the operator's tools need of the configuration beyond loading it: the unknown keys as log
// entries, and a dry run of everything a start does with the file.
#pragma once

#include <string>
#include <vector>

#include "common/logger.h"
#include "config/config.h"

namespace halvern {

// One warning "Unknown configuration key" per key, with the fields `key` and `line`.
void logUnknownKeys(Logger& logger, const std::vector<UnknownKey>& keys);

// Does with the file at `path` what a start does, short of building anything: loads and
// validates it, reads the three credential files, compiles every expression. Returns one line
// per problem, unknown keys included; empty when there is none. The lines carry the texts a
// start would log, never a credential's value. Dials nothing.
std::vector<std::string> CheckConfig(const std::string& path);

}  // namespace halvern
