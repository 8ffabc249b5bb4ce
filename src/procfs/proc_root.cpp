#include "procfs/proc_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_util.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

Result<ProcRoot> ProcRoot::open(std::string root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    return Error::wrap("could not read " + quote(root), Error::fromErrno(errno, "stat", root));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error::make("mount point " + quote(root) + " is not a directory");
  }
  return ProcRoot(std::move(root));
}

ReadError ProcRoot::read(std::string_view name, std::string& out, std::size_t maxBytes) const {
  const std::string path = joinPath(root_, name);
  Error err = readFileInto(path, out, maxBytes);
  if (!err) return {};
  // The reader words both steps the operating system's way; which one failed is learnt by trying
  // the open again rather than from the words. Should the file appear in between, a missing
  // file passes for one that failed while being read: both end the reading alike.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {ReadFailure::kOpen, std::move(err)};
  ::close(fd);
  return {ReadFailure::kRead, std::move(err)};
}

}  // namespace halvern::procfs
