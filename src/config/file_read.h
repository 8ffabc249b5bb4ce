// Reading the files the configuration names: the configuration file itself and the credential
// files. Only regular files are read, without blocking on the opening and up to a size limit, so
// a FIFO, a device or a runaway file cannot stall or bloat a start or a reload.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace halvern {

// Reads the whole regular file at `path` (symbolic links followed) into `out`. Errors read like
// the operating system's: "open PATH: no such file or directory", "read PATH: is a directory",
// "read PATH: not a regular file", "read PATH: file larger than N bytes".
Error readRegularFile(const std::string& path, std::string& out, std::size_t maxBytes);

}  // namespace halvern
