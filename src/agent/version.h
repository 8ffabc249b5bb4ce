// The agent's version text, resolved once before the command line is read.
#pragma once

#include <string>

namespace halvern {

inline constexpr const char* kFallbackVersion = "v0.17.1";

// "v" + the trimmed content of the first readable of VERSION, ./VERSION, ../VERSION,
// ../../VERSION and ./config/../VERSION (relative to the working directory), else "v0.17.1".
std::string resolveVersion();

}  // namespace halvern
