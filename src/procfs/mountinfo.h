// Parser for the kernel's mount table in the mountinfo format (/proc/<pid>/mountinfo).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvern::procfs {

// One mount-table entry.
struct FilesystemLabels {
  std::string device;  // mount source, as the kernel writes it (no escapes decoded)
  // The kernel's octal escapes of the characters that would break the line's layout decoded:
  // "\040" blank, "\011" tab, "\012" line feed, "\134" backslash.
  std::string mountPoint;
  std::string fsType;
  std::string options;  // per-mount options, as written
  std::string major;    // decimal text
  std::string minor;

  bool operator==(const FilesystemLabels&) const = default;
};

// Parses a mount table; the entries come in the order of the lines. A malformed line (fewer
// than ten fields, field 3 not "MAJOR:MINOR", no "-" separator from field 7 on, fewer than two
// fields after it) fails the whole table with "malformed mount point information: "<line>"",
// and so does a line longer than kMaxLineBytes.
Result<std::vector<FilesystemLabels>> parseFilesystemLabels(std::string_view text);

// `mountPoint` as the host sees it when the host's root file system is at `rootPath` (trailing
// slashes ignored): the root prefix removed where the mount point lies at or below it ("/" for
// the root itself), any other mount point unchanged. The mount table of the host's PID 1 already
// names host paths; the agent's own table names them below the root.
std::string hostMountPoint(std::string_view mountPoint, std::string_view rootPath);

// The path under which the agent reaches the host's `mountPoint`: `rootPath` + `mountPoint`.
std::string rootedPath(std::string_view rootPath, std::string_view mountPoint);

}  // namespace halvern::procfs
