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

// The unknown keys as logUnknownKeys logs them, then one warning "Duplicate configuration key"
// per key written twice, with the fields `key`, `line` (the one that applies) and `first_line`.
void logKeyFindings(Logger& logger, const KeyFindings& findings);

// Does with the file at `path` what a start does, short of building anything: loads and
// validates it, reads the three credential files, compiles every expression. Returns one line
// per problem, unknown and duplicate keys included, every validation problem with its dotted key
// and line ("line 12: cache.max_size_mb: must be positive"); empty when there is none. The lines
// carry the texts a start would log, never a credential's value. Dials nothing.
std::vector<std::string> checkConfig(const std::string& path);

}  // namespace halvern
