// The root of the kernel statistics files: "/proc" in production, a fixture tree in tests.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace halvern::procfs {

class ProcRoot {
 public:
  // Fails when `root` cannot be examined ("could not read "/x": stat /x: ...") or is not a
  // directory ("mount point "/x" is not a directory").
  static Result<ProcRoot> open(std::string root);

  const std::string& root() const { return root_; }
  // The path of a file below the root ("net/dev" -> "/proc/net/dev").
  std::string path(std::string_view name) const;

 private:
  explicit ProcRoot(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

}  // namespace halvern::procfs
