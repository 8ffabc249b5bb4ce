#include "config/hot_reload.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/file_util.h"
#include "config/check.h"

namespace halvern {
namespace {

// A rename onto the name and a creation count as "created"; a finished write (the writer closed
// the file) counts as "written". Waiting for the close rather than reacting to every write means
// a plain rewrite is read once, whole, instead of once per write call and possibly half-done.
// Removal and renaming away never reload the file's own name; on other names they may be the
// swap of a link on the way to the file. Attribute changes are not watched. The directory's own
// removal or renaming away ends its watch.
constexpr std::uint32_t kCreateMask = IN_CREATE | IN_MOVED_TO;
constexpr std::uint32_t kWriteMask = IN_CLOSE_WRITE;
constexpr std::uint32_t kWatchMask = kCreateMask | kWriteMask | IN_DELETE | IN_MOVED_FROM |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kWatchGoneMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// Room for many events per read; one event with the longest name needs
// sizeof(inotify_event) + NAME_MAX + 1 bytes.
constexpr std::size_t kEventBufferSize = std::size_t{64} * 1024;

Error systemError(const std::error_code& ec, std::string_view what) {
  return Error::make(std::string(what) + ": " + ec.message());
}

}  // namespace

Result<std::unique_ptr<HotReloadManager>> NewHotReloadManager(
    const std::string& configPath, Logger& logger, HotReloadManager::ReloadCallback onReload,
    HotReloadOptions options) {
  int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd < 0) {
    return Error::wrap("failed to create file watcher",
                       Error::fromErrno(errno, "inotify_init1", ""));
  }
  int stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopFd < 0) {
    Error err = Error::fromErrno(errno, "eventfd", "");
    ::close(inotifyFd);
    return Error::wrap("failed to create file watcher", err);
  }
  auto closeAll = [&] {
    ::close(inotifyFd);
    ::close(stopFd);
  };

  // An empty path stands for the working directory, as for any relative path; loading it then
  // fails as a directory.
  std::error_code ec;
  std::filesystem::path abs = configPath.empty() ? std::filesystem::current_path(ec)
                                                 : std::filesystem::absolute(configPath, ec);
  if (ec) {
    closeAll();
    return Error::wrap("failed to get absolute path", systemError(ec, configPath));
  }
  abs = abs.lexically_normal();
  std::string absPath = abs.string();

  // Looked at before the read: a file replaced in between is then seen as changed later, never
  // the other way round.
  std::optional<HotReloadManager::FileIdentity> identity = HotReloadManager::identityOf(absPath);
  Result<Config> initial = loadConfig(absPath);
  if (!initial) {
    closeAll();
    return Error::wrap("failed to load initial configuration", initial.error());
  }

  std::string dir = abs.parent_path().string();
  int watchFd = ::inotify_add_watch(inotifyFd, dir.c_str(), kWatchMask);
  if (watchFd < 0) {
    Error err = Error::fromErrno(errno, "inotify_add_watch", dir);
    closeAll();
    return Error::wrap("failed to watch config directory", err);
  }
  return std::unique_ptr<HotReloadManager>(
      new HotReloadManager(std::move(absPath), std::move(dir), inotifyFd, watchFd, stopFd, logger,
                           std::move(onReload), std::move(options), std::move(*initial), identity));
}

HotReloadManager::HotReloadManager(std::string configPath, std::string watchDir, int inotifyFd,
                                   int watchFd, int stopFd, Logger& logger, ReloadCallback onReload,
                                   HotReloadOptions options, Config initial,
                                   std::optional<FileIdentity> initialIdentity)
    : configPath_(std::move(configPath)),
      watchDir_(std::move(watchDir)),
      inotifyFd_(inotifyFd),
      stopFd_(stopFd),
      watchFd_(watchFd),
      logger_(logger),
      onReload_(std::move(onReload)),
      options_(std::move(options)),
      lastLoaded_(initialIdentity),
      currentConfig_(std::move(initial)) {
  noteWatchedDirectory();
}

void HotReloadManager::noteWatchedDirectory() {
  struct stat st {};
  if (::stat(watchDir_.c_str(), &st) == 0) {
    watchedDev_ = st.st_dev;
    watchedIno_ = st.st_ino;
  }
}

bool HotReloadManager::watchedDirectoryInPlace() const {
  struct stat st {};
  return ::stat(watchDir_.c_str(), &st) == 0 && st.st_dev == watchedDev_ &&
         st.st_ino == watchedIno_;
}

std::optional<HotReloadManager::FileIdentity> HotReloadManager::identityOf(
    const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return FileIdentity{st.st_dev, st.st_ino, ns(st.st_mtim), ns(st.st_ctim), st.st_size};
}

HotReloadManager::~HotReloadManager() {
  stop();
  // The descriptors are closed only after the task has ended, so it never polls a closed one.
  if (watcher_.joinable()) watcher_.join();
  ::close(inotifyFd_);
  ::close(stopFd_);
}

void HotReloadManager::start() {
  std::lock_guard lock(startMu_);
  if (watcher_.joinable() || stopped_.load()) return;
  logger_.info("Starting hot reload manager", {{"config_path", configPath_}});
  watcher_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

void HotReloadManager::stop() {
  signalStop();
  std::lock_guard lock(startMu_);
  watcher_.request_stop();
}

void HotReloadManager::signalStop() {
  stopped_.store(true);
  // The counter stays non-zero (nobody reads it), so every later poll sees the signal too.
  std::uint64_t one = 1;
  ssize_t n = ::write(stopFd_, &one, sizeof one);
  (void)n;  // can only fail when the counter is saturated, which is a signal already
}

bool HotReloadManager::waitForStop(Duration d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (stopped_.load()) return true;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return false;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec ts{static_cast<time_t>(secs.count()),
                static_cast<long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
    pollfd pfd{stopFd_, POLLIN, 0};
    int n = ::ppoll(&pfd, 1, &ts, nullptr);
    if (n > 0) return true;
    // n == 0: time is up (checked above); n < 0: interrupted, wait for the rest.
  }
}

void HotReloadManager::run(const std::stop_token& stop) {
  // The owner's jthread destructor requests a stop too; turn it into the same wake-up.
  std::stop_callback onStop(stop, [this] { signalStop(); });
  auto buf = std::make_unique<char[]>(kEventBufferSize);
  while (!stopped_.load()) {
    // Sleep until an event, the stop signal, or the next timed step (a look at the file, another
    // attempt to watch the directory); with none of those due, sleep without a limit.
    std::optional<std::chrono::steady_clock::time_point> due = checkAt_;
    if (watchFd_ < 0 && (!due || rearmAt_ < *due)) due = rearmAt_;
    timespec ts{};
    timespec* timeout = nullptr;
    if (due) {
      auto left = std::max<Duration>(*due - std::chrono::steady_clock::now(), Duration::zero());
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      ts = {static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
      timeout = &ts;
    }
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int n = ::ppoll(fds, 2, timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      logger_.error("File watcher error", {{"error", Error::fromErrno(errno, "poll", "")}});
      if (waitForStop(options_.settleDelay)) break;
      continue;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0 && !drainEvents(buf.get(), kEventBufferSize)) break;

    auto now = std::chrono::steady_clock::now();
    if (watchFd_ < 0 && rearmAt_ <= now && !rearm()) rearmAt_ = now + options_.rearmRetry;
    if (checkAt_ && *checkAt_ <= now) {
      checkAt_.reset();
      if (watchFd_ >= 0 && !watchedDirectoryInPlace()) {
        loseWatch();  // watched again on the next turn, which then looks at the file
        continue;
      }
      (void)reload(configPath_, Trigger::Look);  // its outcome is logged
    }
  }
  logger_.info("Stopping hot reload manager");
}

bool HotReloadManager::nameIsLink() const {
  struct stat st {};
  return ::lstat(configPath_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void HotReloadManager::scheduleIdentityCheck() {
  if (!checkAt_) checkAt_ = std::chrono::steady_clock::now() + options_.settleDelay;
}

void HotReloadManager::loseWatch() {
  // After a removal the kernel has dropped the watch already; after a rename it would follow the
  // directory to its new name, which is no longer the configuration's.
  ::inotify_rm_watch(inotifyFd_, watchFd_);
  watchFd_ = -1;
  rearmAt_ = std::chrono::steady_clock::now();
}

bool HotReloadManager::rearm() {
  int wd = ::inotify_add_watch(inotifyFd_, watchDir_.c_str(), kWatchMask);
  if (wd < 0) {
    // No directory there (yet) is the expected wait; anything else is worth one entry.
    if (errno != ENOENT && errno != ENOTDIR && !rearmErrorLogged_) {
      logger_.error("File watcher error",
                    {{"error", Error::fromErrno(errno, "inotify_add_watch", watchDir_)}});
      rearmErrorLogged_ = true;
    }
    return false;
  }
  watchFd_ = wd;
  noteWatchedDirectory();
  rearmErrorLogged_ = false;
  logger_.info("Configuration directory watch re-armed", {{"config_path", configPath_}});
  // The file may have been written before the watch was back.
  scheduleIdentityCheck();
  return true;
}

bool HotReloadManager::drainEvents(char* buf, std::size_t size) {
  ssize_t n = ::read(inotifyFd_, buf, size);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return true;
    logger_.error("File watcher error", {{"error", Error::fromErrno(errno, "read", "inotify")}});
    // A pause, so that a lasting failure cannot turn the loop into a busy one.
    return !waitForStop(options_.settleDelay);
  }
  for (ssize_t off = 0; off < n;) {
    inotify_event ev{};
    std::memcpy(&ev, buf + off, sizeof ev);
    std::string_view name(buf + off + sizeof ev, ev.len);
    off += static_cast<ssize_t>(sizeof ev + ev.len);
    name = name.substr(0, name.find('\0'));

    if (ev.mask & IN_Q_OVERFLOW) {
      logger_.error("File watcher error",
                    {{"error", Error::make("inotify event queue overflowed, events were lost")}});
      scheduleIdentityCheck();  // a lost event may have been the file's
      continue;
    }
    // Events of a watch already given up describe a directory that is no longer the path's.
    if (watchFd_ < 0 || ev.wd != watchFd_) continue;
    if (ev.mask & kWatchGoneMask) {
      loseWatch();
      continue;
    }
    if (name.empty()) continue;
    std::string path = std::filesystem::path(joinPath(watchDir_, name)).lexically_normal().string();
    if (path != configPath_) {
      // Another file matters only when the file's name is a link: it may lie on the way to the
      // file (a link swapped). A plain file's every change comes with an event of its own, and a
      // look could catch it half-written.
      if (nameIsLink()) scheduleIdentityCheck();
      continue;
    }
    if ((ev.mask & (kCreateMask | kWriteMask)) == 0) continue;  // removed or renamed away

    // Every creation or write of the file gets its own pause and its own reload.
    if (waitForStop(options_.settleDelay)) return false;
    (void)reload(path, Trigger::FileEvent);  // its outcome is logged
    if (stopped_.load()) return false;
  }
  return true;
}

Error HotReloadManager::forceReload() { return reload(configPath_, Trigger::Forced); }

Error HotReloadManager::reload(const std::string& eventPath, Trigger trigger) {
  std::lock_guard lock(reloadMu_);
  // Looked at before the read: a file replaced in between is then seen as changed next time,
  // never the other way round.
  std::optional<FileIdentity> identity = identityOf(configPath_);
  bool unchanged = identity.has_value() && identity == lastLoaded_;
  if (trigger == Trigger::Look && (!identity || unchanged)) return {};
  if (trigger == Trigger::FileEvent && unchanged && lastLoadedByLook_) return {};
  lastLoaded_ = identity;
  lastLoadedByLook_ = trigger == Trigger::Look;
  logger_.info("Configuration file changed, attempting hot reload", {{"file", eventPath}});
  KeyFindings findings;
  Result<Config> config = loadConfig(configPath_, LoadOptions{.refuseEmptyFile = true}, &findings);
  logKeyFindings(logger_, findings);
  if (!config) {
    logger_.error("Failed to load new configuration during hot reload",
                  {{"error", config.error()}});
    if (options_.onOutcome) options_.onOutcome(false);
    return config.error();
  }
  if (Error err = applyNewConfig(*config)) {
    logger_.error("Failed to apply new configuration during hot reload", {{"error", err}});
    if (options_.onOutcome) options_.onOutcome(false);
    return err;
  }
  logger_.info("Configuration hot reload completed successfully");
  if (options_.onOutcome) options_.onOutcome(true);
  return {};
}

Error HotReloadManager::applyNewConfig(const Config& config) {
  if (onReload_) {
    if (Error err = onReload_(config)) return Error::wrap("onReload callback failed", err);
  }
  setCurrentConfig(config);
  return {};
}

void HotReloadManager::setCurrentConfig(const Config& config) {
  std::unique_lock lock(mu_);
  currentConfig_ = config;
}

Config HotReloadManager::currentConfig() const {
  std::shared_lock lock(mu_);
  return currentConfig_;
}

}  // namespace halvern
