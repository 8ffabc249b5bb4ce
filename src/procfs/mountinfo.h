// Parser for the kernel's mount table in the mountinfo format (/proc/<pid>/mountinfo).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace halvern {

// One mount-table entry; also the labels of one filesystem measurement.
struct FilesystemLabels {
  std::string device;      // mount source, as the kernel writes it (no escapes decoded)
  std::string mountPoint;  // "\040" decoded to a blank and "\011" to a tab, nothing else
  std::string fsType;
  std::string options;      // per-mount options, as written
  std::string deviceError;  // empty here; filled when a measurement fails
  std::string major;        // decimal text
  std::string minor;

  bool operator==(const FilesystemLabels&) const = default;
};

// What a parse yields. A malformed line fails the whole table: no entries, only the error. A
// read error (a line longer than 64 KiB) comes with the entries of the lines before it.
struct MountTable {
  std::vector<FilesystemLabels> entries;
  Error error;
};

MountTable parseFilesystemLabels(std::string_view text);

}  // namespace halvern
