#include "procfs/proc_root.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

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
  out.clear();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->name != name) continue;
    ReadError err = it->file.readAll(out, maxBytes);
    if (!err) return err;
    // A descriptor that stopped working is not the file's last word: open it afresh below.
    kept_.erase(it);
    break;
  }
  auto file = openFile(name);
  if (!file) return {ReadFailure::kOpen, file.error()};
  ReadError err = file->readAll(out, maxBytes);
  if (!err && kept_.size() < kMaxKeptFiles && keepsFilesOpen()) {
    kept_.push_back({std::string(name), std::move(*file)});
  }
  return err;
}

bool ProcRoot::keepsFilesOpen() const {
  if (kernelRoot_ == Kernel::kUnknown) {
    struct statfs fs {};
    kernelRoot_ = ::statfs(root_.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC ? Kernel::kYes
                                                                                     : Kernel::kNo;
  }
  return kernelRoot_ == Kernel::kYes;
}

Result<ProcFile> ProcRoot::openFile(std::string_view name) const {
  std::string path = joinPath(root_, name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::fromErrno(errno, "open", path);
  return ProcFile(fd, std::move(path));
}

ProcFile::ProcFile(ProcFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), read_(other.read_) {}

ProcFile& ProcFile::operator=(ProcFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    read_ = other.read_;
  }
  return *this;
}

ProcFile::~ProcFile() {
  if (fd_ >= 0) ::close(fd_);
}

ReadError ProcFile::readAll(std::string& out, std::size_t maxBytes) {
  out.clear();
  // A reread goes by explicit offsets from the start (the kernel regenerates a file read at
  // offset 0), which spares a seek per read.
  const bool again = read_;
  read_ = true;
  // Kernel files report a size of 0 and hand out a page or so per call: read until the end.
  // Appending to a cleared string keeps its capacity, so a buffer reused at every interval
  // settles at the file's size.
  char chunk[16384];
  while (out.size() < maxBytes) {
    const std::size_t want = std::min(sizeof chunk, maxBytes - out.size());
    const ssize_t n = again ? ::pread(fd_, chunk, want, static_cast<off_t>(out.size()))
                            : ::read(fd_, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {ReadFailure::kRead, Error::fromErrno(errno, "read", path_)};
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return {};
}

bool ProcFile::isKernelFile() const {
  struct statfs fs {};
  return ::fstatfs(fd_, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool ProcFile::changed() const {
  pollfd p{fd_, POLLPRI, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace halvern::procfs
