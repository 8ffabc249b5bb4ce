#include "common/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/text.h"

namespace halvern {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

namespace {

Error notRegular(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Error::fromErrno(EISDIR, "read", path);
  return Error::make("read " + path + ": not a regular file");
}

}  // namespace

Result<std::string> readCredentialFile(const std::string& path, std::size_t maxBytes,
                                       const CredentialAccessRule& rule) {
  Result<FileDescriptor> fd = openRegularFile(path);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error::fromErrno(errno, "stat", path);
  if (std::string fault = rule(st.st_uid, st.st_mode & 07777u); !fault.empty()) {
    return Error::make(path + ": " + fault);
  }
  std::string content;
  if (Error err = readAll(fd->get(), path, content, maxBytes + 1)) return err;
  if (content.size() > maxBytes) {
    return Error::make(path + ": file larger than " + std::to_string(maxBytes) + " bytes");
  }
  if (trimSpace(content).empty()) return Error::make(path + ": file is empty");
  return content;
}

std::string octalMode(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

Result<FileDescriptor> openRegularFile(const std::string& path) {
  // Looking first keeps the agent from opening a device at all (opening some has effects); the
  // check on the open descriptor below is the one that counts, as the path may change between.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return notRegular(path, st);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return Error::fromErrno(errno, "open", path);
  if (::fstat(fd.get(), &st) != 0) return Error::fromErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return notRegular(path, st);
  return fd;
}

namespace {

// `fileSize` as fstat gives it: /proc files report 0, so the buffer grows as needed; regular
// files are read in one call.
Error readRest(int fd, const std::string& path, std::string& out, std::size_t maxBytes,
               off_t fileSize) {
  out.clear();
  const std::size_t want = fileSize > 0 ? static_cast<std::size_t>(fileSize) + 1 : 4096;
  if (out.capacity() < want && want <= maxBytes) out.reserve(want);
  std::size_t used = 0;
  Error err;
  for (;;) {
    if (used == maxBytes) break;
    // Grow only when the buffer is full: growing before every read would double a reused
    // buffer's capacity at each call, without bound.
    if (used == out.size()) {
      const std::size_t next = out.size() < out.capacity()
                                   ? out.capacity()
                                   : std::max<std::size_t>(out.size() * 2, 4096);
      out.resize(std::min(next, maxBytes));
    }
    const std::size_t room = std::min(out.size() - used, maxBytes - used);
    const ssize_t n = ::read(fd, out.data() + used, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      err = Error::fromErrno(errno, "read", path);
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return err;
}

}  // namespace

Error readAll(int fd, const std::string& path, std::string& out, std::size_t maxBytes) {
  struct stat st {};
  return readRest(fd, path, out, maxBytes, ::fstat(fd, &st) == 0 ? st.st_size : 0);
}

Error readRegularFile(const std::string& path, std::string& out, std::size_t maxBytes) {
  out.clear();
  Result<FileDescriptor> fd = openRegularFile(path);
  if (!fd) return fd.error();
  // One byte over the limit tells a file at the limit from a larger one.
  const std::size_t limit = maxBytes == kNoLimit ? kNoLimit : maxBytes + 1;
  if (Error err = readAll(fd->get(), path, out, limit)) {
    out.clear();
    return err;
  }
  if (out.size() > maxBytes) {
    out.clear();
    return Error::make("read " + path + ": file larger than " + std::to_string(maxBytes) +
                       " bytes");
  }
  return {};
}

Error readFileInto(const std::string& path, std::string& out, std::size_t maxBytes) {
  out.clear();
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::fromErrno(errno, "open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) st.st_size = 0;
  if (S_ISDIR(st.st_mode)) return Error::fromErrno(EISDIR, "read", path);
  return readRest(fd.get(), path, out, maxBytes, st.st_size);
}

std::string hostnameOrUnknown() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

namespace {

constexpr char kTempSuffix[] = ".tmp-";

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::unique_ptr<AtomicFile>> NewAtomicFile(const std::string& path, mode_t mode) {
  // A name of its own for every write: two writers (an old cache and its replacement after a
  // reload) may write the same file at the same time without sharing a temporary file.
  std::string tmp = path + kTempSuffix + "XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open", path + kTempSuffix + "XXXXXX");
  std::unique_ptr<AtomicFile> file(new AtomicFile(path, std::move(tmp), fd));
  if (::fchmod(fd, mode) != 0) return Error::fromErrno(errno, "chmod", file->tmp_);
  return file;
}

void AtomicFile::removeLeftovers(const std::string& path) {
  const std::string dir = parentOf(path);
  const std::string prefix = path.substr(path.find_last_of('/') + 1) + kTempSuffix;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the directory stream is this function's alone
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(tmp_.c_str());
}

Error AtomicFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "write", tmp_);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error AtomicFile::commit() {
  // The text must be on the disk before the new name points at it; fdatasync also writes the
  // size and block map, all a reader needs. The directory itself is not flushed after the
  // rename: a power loss may then bring back the previous file, whole, which a mirror that is
  // rewritten on every addition can afford; an extra flush on every addition it cannot.
  if (::fdatasync(fd_) != 0) return Error::fromErrno(errno, "sync", tmp_);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Error::fromErrno(errno, "close", tmp_);
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    return Error::fromErrno(errno, "rename", tmp_ + " " + path_);
  }
  committed_ = true;
  return {};
}

}  // namespace halvern
