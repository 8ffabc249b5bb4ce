// Parser for /proc/sys/fs/file-nr: the system's file handles.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace halvern::procfs {

struct FileNr {
  std::uint64_t allocated = 0;  // handles allocated
  std::uint64_t unused = 0;     // allocated and free (always 0 since Linux 2.6)
  std::uint64_t maximum = 0;    // fs.file-max; LONG_MAX where the limit is off
};

// Parses the one line of three unsigned decimal numbers (separated by tabs). Fails on another
// count of fields, a field that is not such a number, or more than one line.
Result<FileNr> parseFileNr(std::string_view text);

}  // namespace halvern::procfs
