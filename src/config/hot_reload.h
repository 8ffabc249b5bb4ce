// Watches the configuration file and, when it is created, written or replaced, loads and
// validates it again and hands the result to a callback. A file that fails to load or validate,
// or that is empty, changes nothing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/duration.h"
#include "common/logger.h"
#include "common/result.h"
#include "config/config.h"

namespace halvern {

struct HotReloadOptions {
  // Pause between a change event and reading the file, so a writer can finish what it began.
  Duration settleDelay = std::chrono::milliseconds(100);
  // Pause between attempts to watch the directory again after it was removed or renamed away.
  Duration rearmRetry = std::chrono::seconds(1);
  // Told whether each reload that read the file was applied (false: it did not load, or its
  // components could not be prepared); on the reloading task. Empty: nobody is told.
  std::function<void(bool applied)> onOutcome = nullptr;
};

// Watches the directory that holds the file (so that replacing the file by a rename is seen). A
// creation or finished write of the file's own name reloads it. When that name is a symbolic
// link, any other change in the directory makes the watcher look at the file the path resolves
// to: when that is another file than the one last loaded, or the same file changed, it reloads.
// So swapping a link on the way to the file (a Kubernetes ConfigMap update renames a new `..data`
// link over the old one) reloads too. When the directory itself is removed or renamed away, the
// watcher watches the path again as soon as a directory is back there, and looks at the file; so
// it does after events were lost.
//
// Reloads never overlap: events are handled one after another on the watcher task, and
// forceReload takes the same lock. The callback therefore runs on the watcher task or on the
// forceReload caller, never twice at a time.
class HotReloadManager {
 public:
  using ReloadCallback = std::function<Error(const Config&)>;

  HotReloadManager(const HotReloadManager&) = delete;
  HotReloadManager& operator=(const HotReloadManager&) = delete;
  // Signals the watcher task, joins it, then closes the watcher. Must not run while the caller
  // holds a lock the callback takes: the task may be inside the callback.
  ~HotReloadManager();

  // Logs and starts the watcher task; returns at once. Later calls, and calls after stop, do
  // nothing.
  void start();
  // Only signals: the watcher task leaves its loop (also from inside the settle pause) and ends.
  // Safe from any thread, any number of times.
  void stop();

  // Loads, validates and applies the file now, exactly as a change event would (same log
  // entries); returns the error that was logged, if any.
  Error forceReload();

  void setCurrentConfig(const Config& config);
  Config currentConfig() const;
  const std::string& configPath() const { return configPath_; }

 private:
  // What tells one version of the file from another without reading it.
  struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    off_t size = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  static std::optional<FileIdentity> identityOf(const std::string& path);

  HotReloadManager(std::string configPath, std::string watchDir, int inotifyFd, int watchFd,
                   int stopFd, Logger& logger, ReloadCallback onReload, HotReloadOptions options,
                   Config initial, std::optional<FileIdentity> initialIdentity);
  friend Result<std::unique_ptr<HotReloadManager>> NewHotReloadManager(
      const std::string& configPath, Logger& logger, ReloadCallback onReload,
      HotReloadOptions options);

  void run(const std::stop_token& stop);
  void signalStop();
  // Handles every event in one read of the watcher; false once the task is to end.
  bool drainEvents(char* buf, std::size_t size);
  // Waits up to `d` for the stop signal; true when it came.
  bool waitForStop(Duration d);
  // Looks at the file after a settle pause, unless a look is due already.
  void scheduleIdentityCheck();
  bool nameIsLink() const;
  // The watch is gone with its directory: drop it and try to watch the path again at once.
  void loseWatch();
  // Watches the directory path again; false while there is none.
  bool rearm();
  // Remembers which directory the watch is on, so that a replacement whose events were lost (an
  // overflowing queue) is still noticed.
  void noteWatchedDirectory();
  // True while the path still names the watched directory.
  bool watchedDirectoryInPlace() const;
  // What started a reload: an event naming the file, a look at the file after changes around it,
  // or forceReload.
  enum class Trigger { FileEvent, Look, Forced };
  // Loads, validates and applies the file, logging the outcome; serialised by reloadMu_. A look
  // reloads only a file that differs from the one last loaded. A file event for the version a
  // look loaded already is the same change seen twice (the look can run between the change and
  // the reading of its event) and reloads nothing.
  Error reload(const std::string& eventPath, Trigger trigger);
  Error applyNewConfig(const Config& config);

  const std::string configPath_;  // absolute and lexically normal
  const std::string watchDir_;
  const int inotifyFd_;
  const int stopFd_;  // eventfd written by stop, so a blocked wait wakes at once
  // Watcher task only: the directory's watch (-1 while there is no directory to watch), when to
  // try watching it again, and when to look at the file after changes around it.
  int watchFd_;
  std::chrono::steady_clock::time_point rearmAt_;
  std::optional<std::chrono::steady_clock::time_point> checkAt_;
  bool rearmErrorLogged_ = false;
  dev_t watchedDev_ = 0;
  ino_t watchedIno_ = 0;
  Logger& logger_;
  const ReloadCallback onReload_;
  const HotReloadOptions options_;
  std::atomic<bool> stopped_{false};
  std::mutex startMu_;
  std::mutex reloadMu_;
  // Guarded by reloadMu_: what the last load read, and whether a look started it.
  std::optional<FileIdentity> lastLoaded_;
  bool lastLoadedByLook_ = false;
  mutable std::shared_mutex mu_;  // guards currentConfig_
  Config currentConfig_;
  std::jthread watcher_;  // last member: joined before the rest goes
};

// Creates the watcher, makes `configPath` absolute (lexically, symbolic links kept), loads the
// initial configuration and watches its directory. `onReload` may be empty.
Result<std::unique_ptr<HotReloadManager>> NewHotReloadManager(
    const std::string& configPath, Logger& logger, HotReloadManager::ReloadCallback onReload,
    HotReloadOptions options = {});

}  // namespace halvern
