#include "procfs/proc_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/file_util.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

Result<ProcRoot> ProcRoot::open(std::string root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    return Error::wrap("could not read " + quote(root), Error::fromErrno(errno, "stat", root));
  }
  if (!S_ISDIR(st.st_mode))
    return Error::make("mount point " + quote(root) + " is not a directory");
  return ProcRoot(std::move(root));
}

ReadError ProcRoot::read(std::string_view name, std::string& out, std::size_t maxBytes) const {
  out.clear();
  const std::string path = joinPath(root_, name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {ReadFailure::kOpen, Error::fromErrno(errno, "open", path)};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return {ReadFailure::kRead, Error::fromErrno(EISDIR, "read", path)};
  }
  // Kernel files report a size of 0 and are read until the end; a fixture tree's regular files
  // fit in one read. The buffer grows only when it is full, so a buffer reused at every
  // interval settles at the file's size instead of doubling at each call.
  ReadError err;
  std::size_t used = 0;
  if (st.st_size > 0) out.reserve(std::min(static_cast<std::size_t>(st.st_size) + 1, maxBytes));
  while (used < maxBytes) {
    if (used == out.size()) {
      std::size_t next = out.size() < out.capacity() ? out.capacity()
                                                     : std::max<std::size_t>(out.size() * 2, 4096);
      out.resize(std::min(next, maxBytes));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = {ReadFailure::kRead, Error::fromErrno(errno, "read", path)};
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return err;
}

}  // namespace halvern::procfs
