// Small operating-system helpers shared by the subsystems.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/result.h"

namespace halvern {

inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// Reads a whole file into `out` (its capacity is reused), at most `maxBytes` bytes.
// Errors read like the operating system's: "open PATH: no such file or directory".
Error readFileInto(const std::string& path, std::string& out, std::size_t maxBytes = kNoLimit);

// An open file descriptor, closed when the object goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens `path` for reading without waiting on a FIFO or a device (O_NONBLOCK, O_CLOEXEC) and
// refuses what is not a regular file after following symlinks: "open PATH: ..." as the system
// says, "read PATH: is a directory", "read PATH: not a regular file".
Result<FileDescriptor> openRegularFile(const std::string& path);

// Reads the whole regular file at `path` (symbolic links followed) into `out`, never blocking on
// a FIFO nor opening a device. Errors read like the operating system's: "open PATH: no such file
// or directory", "read PATH: is a directory", "read PATH: not a regular file", "read PATH: file
// larger than N bytes".
Error readRegularFile(const std::string& path, std::string& out, std::size_t maxBytes);

// Reads what is left of `fd` into `out` (its capacity is reused), at most `maxBytes` bytes;
// `path` names the file in errors. A descriptor without data waiting (EAGAIN) counts as ended.
Error readAll(int fd, const std::string& path, std::string& out, std::size_t maxBytes = kNoLimit);

// The fault in a credential file's owner or mode ("mode 0644 lets other users read it"), or
// empty when they keep others out.
using CredentialAccessRule = std::function<std::string(uid_t owner, unsigned mode)>;

// Reads a file that holds a credential: regular, with an owner and mode that `rule` accepts
// (taken from the file opened, not from whatever the path names a moment later), at most
// `maxBytes`, and more than white space. Errors name the file and the fault, never the content.
Result<std::string> readCredentialFile(const std::string& path, std::size_t maxBytes,
                                       const CredentialAccessRule& rule);

// A file mode's permission bits as the shell shows them: "0640".
std::string octalMode(unsigned mode);

// The host name, or "unknown" when the call fails or gives an empty name.
std::string hostnameOrUnknown();

// Joins a directory and a name with one separator ("/a/" + "b" -> "/a/b").
std::string joinPath(std::string_view dir, std::string_view name);

// A replacement for the file at `path` that no reader ever sees half written: the text goes to
// a new temporary file beside it, is flushed to the disk, and only then renamed over `path`.
// Dropped without a successful commit, it removes the temporary file and `path` keeps its old
// content. Made by NewAtomicFile.
class AtomicFile {
 public:
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  Error write(std::string_view data);
  Error commit();

  // Removes temporary files for `path` that a writer left behind when the process ended in the
  // middle of a write. Only for a moment when no other writer for `path` is at work.
  static void removeLeftovers(const std::string& path);

 private:
  friend Result<std::unique_ptr<AtomicFile>> NewAtomicFile(const std::string& path, mode_t mode);
  AtomicFile(std::string path, std::string tmp, int fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  std::string path_;
  std::string tmp_;
  int fd_;
  bool committed_ = false;
};

// A new temporary file beside `path` with `mode`, to be written and committed over `path`.
// Errors read like the operating system's: "open PATH.tmp-XXXXXX: permission denied".
Result<std::unique_ptr<AtomicFile>> NewAtomicFile(const std::string& path, mode_t mode);

}  // namespace halvern
