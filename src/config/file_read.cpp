#include "config/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace halvern {
namespace {

Error notRegular(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Error::fromErrno(EISDIR, "read", path);
  return Error::make("read " + path + ": not a regular file");
}

}  // namespace

Error readRegularFile(const std::string& path, std::string& out, std::size_t maxBytes) {
  out.clear();
  // Looking first keeps the agent from opening a device at all (opening some has effects); the
  // check on the open descriptor below is the one that counts, as the path may change between.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return notRegular(path, st);

  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open", path);
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Error::fromErrno(errno, "stat", path);
  } else if (!S_ISREG(st.st_mode)) {
    err = notRegular(path, st);
  } else {
    // One byte over the limit tells a file at the limit from a larger one; the size reported by
    // stat only sizes the buffer, as the file may grow or shrink while it is read.
    std::size_t limit = maxBytes + 1;
    std::size_t size = static_cast<std::size_t>(st.st_size);
    out.resize(size < limit ? size + 1 : limit);
    std::size_t used = 0;
    while (used < limit) {
      if (used == out.size()) out.resize(std::min(limit, out.size() * 2 + 1));
      ssize_t n = ::read(fd, out.data() + used, out.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = Error::fromErrno(errno, "read", path);
        break;
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    if (!err && used > maxBytes) {
      out.clear();
      err =
          Error::make("read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes");
    }
  }
  ::close(fd);
  if (err) out.clear();
  return err;
}

}  // namespace halvern
