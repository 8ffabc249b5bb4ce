// The root of the kernel statistics files: "/proc" in production, a fixture tree in tests. It is
// the only way a collector reads a kernel file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace halvern::procfs {

// Which step of a read failed. A file that is absent or forbidden (kOpen) is an expected state
// of many hosts, a file that breaks off while being read (kRead) is not; callers that treat
// the two differently branch on this, never on the text.
enum class ReadFailure { kNone, kOpen, kRead };

// The error of ProcRoot::read: an Error (its text is what gets logged, e.g. "open
// /proc/stat: no such file or directory"), and the step that failed. It converts to a plain
// Error wherever the kind no longer matters.
class ReadError : public Error {
 public:
  ReadError() = default;
  ReadError(ReadFailure kind, Error error) : Error(std::move(error)), kind_(kind) {}

  ReadFailure kind() const { return kind_; }
  bool isOpenFailure() const { return kind_ == ReadFailure::kOpen; }

 private:
  ReadFailure kind_ = ReadFailure::kNone;
};

inline constexpr std::size_t kWholeFile = static_cast<std::size_t>(-1);

// One kernel file held open, for a reader that rereads it only when the kernel says it changed.
class ProcFile {
 public:
  ProcFile(ProcFile&& other) noexcept;
  ProcFile& operator=(ProcFile&& other) noexcept;
  ~ProcFile();

  // Reads the whole file from its start into `out` (capacity reused), stopping after `maxBytes`
  // bytes. Errors: "read /proc/x: ..." (kRead); `out` then holds what was read.
  ReadError readAll(std::string& out, std::size_t maxBytes = kWholeFile);
  // Whether the file is one of the kernel's own (it lives on procfs), not a fixture's.
  bool isKernelFile() const;
  // For the kernel files that mark their changes with POLLPRI (the mount tables): whether a
  // change came since the file was opened or this was last asked. Other files never say so.
  bool changed() const;

 private:
  friend class ProcRoot;
  ProcFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
  bool read_ = false;  // a read moved the offset: later ones read at explicit offsets
};

// Under the kernel's own /proc, the files read() has read stay open and are read again from their
// start: two system calls per file and interval instead of four. A ProcRoot therefore belongs to
// one reader at a time; a copy starts with no file open. Under any other root (a fixture tree)
// every read opens the file anew, so a file replaced between reads is seen.
class ProcRoot {
 public:
  // A root taken as it is; reads below it fail one by one if it is unusable.
  explicit ProcRoot(std::string root) : root_(std::move(root)) {}
  ProcRoot(const ProcRoot& other) : root_(other.root_) {}
  ProcRoot& operator=(const ProcRoot& other) {
    if (this != &other) {
      root_ = other.root_;
      kept_.clear();
      kernelRoot_ = Kernel::kUnknown;
    }
    return *this;
  }
  ProcRoot(ProcRoot&&) noexcept = default;
  ProcRoot& operator=(ProcRoot&&) noexcept = default;
  ~ProcRoot() = default;

  // A root checked once: fails when `root` cannot be examined ("could not read "/x": stat /x:
  // ...") or is not a directory ("mount point "/x" is not a directory").
  static Result<ProcRoot> open(std::string root);

  // Reads the file `name` below the root ("net/dev") into `out`, whose capacity is reused from
  // one call to the next, stopping after `maxBytes` bytes. The errors read like the operating
  // system's: "open /proc/stat: no such file or directory" (kOpen), "read /proc/x: is a
  // directory" (kRead).
  ReadError read(std::string_view name, std::string& out, std::size_t maxBytes = kWholeFile) const;

  // Opens the file `name` below the root to be read more than once. Opening never blocks, not
  // even on a FIFO in a fixture tree. Errors as for read()'s kOpen.
  Result<ProcFile> openFile(std::string_view name) const;

  // Reads `name` into `buffer` as read() does and hands the text to `parser` (a
  // `Result<T> parseX(std::string_view)`): the read's error, or what the parser returns.
  template <typename Parser>
  auto parse(std::string_view name, std::string& buffer, std::size_t maxBytes,
             Parser&& parser) const -> std::invoke_result_t<Parser, std::string_view> {
    if (ReadError err = read(name, buffer, maxBytes)) return Error(std::move(err));
    return std::forward<Parser>(parser)(std::string_view(buffer));
  }

  const std::string& root() const { return root_; }

 private:
  struct KeptFile {
    std::string name;
    ProcFile file;
  };
  enum class Kernel : signed char { kUnknown, kYes, kNo };
  // A bound on what stays open: a reader names a handful of files, never an open-ended set.
  static constexpr std::size_t kMaxKeptFiles = 16;

  bool keepsFilesOpen() const;

  std::string root_;
  mutable std::vector<KeptFile> kept_;
  mutable Kernel kernelRoot_ = Kernel::kUnknown;
};

}  // namespace halvern::procfs
