#include "procfs/proc_root.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/file_util.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

Result<ProcRoot> ProcRoot::open(std::string root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    return Error::wrap("could not read " + quote(root), Error::fromErrno(errno, "stat", root));
  }
  if (!S_ISDIR(st.st_mode)) return Error::make("mount point " + quote(root) + " is not a directory");
  return ProcRoot(std::move(root));
}

std::string ProcRoot::path(std::string_view name) const { return joinPath(root_, name); }

}  // namespace halvern::procfs
