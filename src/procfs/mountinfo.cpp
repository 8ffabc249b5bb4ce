/*
 * Parses mountinfo lines into FilesystemLabels, and converts mount points between the agent's view
 * and the host's. Fixed fields are taken by index: the device numbers, the mount point and the
 * options. The optional fields vary in number and end at a "-", after which come the filesystem
 * type and the source. The two path helpers strip or prepend a root path whose trailing slashes
 * are removed.
 */
#include "procfs/mountinfo.h"

#include <cstdint>
#include <system_error>

#include "common/number.h"
#include "common/text.h"
#include "procfs/lines.h"

namespace halvern::procfs {
namespace {

constexpr std::size_t kMinFields = 10;
// The search for the "-" separator starts here, so none of the six fixed fields before it can be
// taken for the separator.
constexpr std::size_t kFirstOptional = 6;  // 0-based index of the first optional field

// "MAJOR:MINOR"; anything after the second number is ignored.
bool parseDeviceNumbers(std::string_view field, std::int64_t& major, std::int64_t& minor) {
  if (parseLeadingNumber(field, major, kSigned) != std::errc()) return false;
  if (field.empty() || field.front() != ':') return false;
  field.remove_prefix(1);
  return parseLeadingNumber(field, minor, kSigned) == std::errc();
}

Error malformed(std::string_view line) {
  return Error::make("malformed mount point information: " + quoteText(line));
}

// The four escapes of FilesystemLabels::mountPoint decoded; every other backslash stays as
// written. One pass from left to right, so decoded text is never decoded again: "\134040" is a
// backslash followed by "040".
std::string decodeMountPath(std::string_view path) {
  struct Escape {
    std::string_view code;
    char decoded;
  };
  static constexpr Escape kEscapes[] = {
      {"\\040", ' '}, {"\\011", '\t'}, {"\\012", '\n'}, {"\\134", '\\'}};
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t slash = path.find('\\', i);
    // When no backslash remains, slash is npos, slash - i is huge, and substr clamps it to the
    // rest of the path before the loop breaks.
    out.append(path.substr(i, slash - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
    char decoded = '\\';
    for (const Escape& e : kEscapes) {
      // A backslash that starts no known escape is kept as a backslash and scanning resumes right
      // after it, so "a\x" stays "a\x".
      if (path.substr(slash).starts_with(e.code)) {
        decoded = e.decoded;
        i = slash + e.code.size();
        break;
      }
    }
    out += decoded;
  }
  return out;
}

}  // namespace

Result<std::vector<FilesystemLabels>> parseFilesystemLabels(std::string_view text) {
  std::vector<FilesystemLabels> entries;
  std::vector<std::string_view> f;
  Error err = forEachLine(text, [&](std::string_view line) -> Error {
    splitFields(line, f);
    std::int64_t major = 0;
    std::int64_t minor = 0;
    if (f.size() < kMinFields || !parseDeviceNumbers(f[2], major, minor)) return malformed(line);
    std::size_t sep = kFirstOptional;
    while (sep < f.size() && f[sep] != "-") ++sep;
    // Both sep + 1 and sep + 2 must exist; a line ending in "- ext4" with no source is malformed.
    if (sep + 2 >= f.size()) return malformed(line);
    FilesystemLabels e;
    e.device = std::string(f[sep + 2]);
    e.mountPoint = decodeMountPath(f[4]);
    e.fsType = std::string(f[sep + 1]);
    e.options = std::string(f[5]);
    e.major = std::to_string(major);
    e.minor = std::to_string(minor);
    entries.push_back(std::move(e));
    return {};
  });
  if (err) return err;
  return entries;
}

namespace {

std::string_view withoutTrailingSlashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string hostMountPoint(std::string_view mountPoint, std::string_view rootPath) {
  const std::string_view root = withoutTrailingSlashes(rootPath);
  // Root "" or "/" strips to empty, which leaves every mount point unchanged.
  if (root.empty() || !mountPoint.starts_with(root)) return std::string(mountPoint);
  const std::string_view rest = mountPoint.substr(root.size());
  // Example: root "/host/root/" and mount point "/host/root" give "/"; "/host/root/var" gives
  // "/var".
  if (rest.empty()) return "/";
  // "/host/rootfs" is not below "/host/root".
  return rest.front() == '/' ? std::string(rest) : std::string(mountPoint);
}

std::string rootedPath(std::string_view rootPath, std::string_view mountPoint) {
  // The mount point is appended as is, so it supplies its own leading slash: "/host/root/" with
  // "/var" gives "/host/root/var".
  std::string out(withoutTrailingSlashes(rootPath));
  out += mountPoint;
  return out;
}

}  // namespace halvern::procfs
