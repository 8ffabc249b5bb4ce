#include "collector/mount_prober.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace halvern {

struct MountProber::Probe {
  std::string mountPoint;
  std::chrono::steady_clock::time_point started;
  Logger* origin = nullptr;  // the logger of the collection that made the call
  // Guarded by the prober's lock.
  bool done = false;
  bool stuck = false;
  int error = 0;  // errno of a failed call
  struct statfs result {};
};

namespace {

std::string errnoText(int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

FilesystemStats failed(const FilesystemLabels& entry, std::string reason) {
  FilesystemStats s;
  s.labels = entry;
  s.labels.deviceError = std::move(reason);
  s.deviceError = 1;
  return s;
}

}  // namespace

MountProber& MountProber::instance() {
  // Never destroyed: see the class comment.
  static MountProber* const prober = new MountProber();
  return *prober;
}

void MountProber::attachLogger(Logger* log) {
  std::lock_guard lock(mu_);
  loggers_.push_back(log);
}

void MountProber::detachLogger(Logger* log) {
  std::lock_guard lock(mu_);
  auto it = std::find(loggers_.rbegin(), loggers_.rend(), log);
  if (it != loggers_.rend()) loggers_.erase(std::next(it).base());
}

Logger* MountProber::loggerForLocked(Logger* origin) const {
  if (std::find(loggers_.begin(), loggers_.end(), origin) != loggers_.end()) return origin;
  return loggers_.empty() ? nullptr : loggers_.back();
}

void MountProber::markStuckLocked(Probe& probe, Logger& log) {
  if (probe.stuck) return;
  probe.stuck = true;
  log.debug("Mount point timed out, it is being labeled as stuck and will not be monitored",
            {{"mountpoint", probe.mountPoint}});
}

void MountProber::runProbe(const std::shared_ptr<Probe>& probe, const StatfsFunction& fn) {
  struct statfs buf {};
  int err = 0;
  try {
    errno = 0;
    if (fn(probe->mountPoint.c_str(), &buf) != 0) err = errno != 0 ? errno : EIO;
  } catch (...) {
    err = EIO;
  }
  std::lock_guard lock(mu_);
  probe->done = true;
  probe->error = err;
  probe->result = buf;
  auto it = inFlight_.find(probe->mountPoint);
  if (it != inFlight_.end() && it->second == probe) inFlight_.erase(it);
  if (probe->stuck) {
    if (Logger* log = loggerForLocked(probe->origin)) {
      log->debug("Mount point has recovered, monitoring will resume",
                 {{"mountpoint", probe->mountPoint}});
    }
  }
  changed_.notify_all();
}

std::vector<FilesystemStats> MountProber::measure(const std::vector<FilesystemLabels>& entries,
                                                  const ProbeSettings& settings, Logger& log,
                                                  std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    std::shared_ptr<Probe> probe;
    const FilesystemLabels* entry;
    bool ownsPlace;  // false when waiting on a call some other collection made
  };
  std::vector<FilesystemStats> results;
  std::vector<Waiting> waiting;
  std::size_t next = 0;
  int freePlaces = kStatfsWorkers;
  const Duration timeout = settings.stuckTimeout;

  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    while (next < entries.size()) {
      const FilesystemLabels& entry = entries[next];
      if (auto it = inFlight_.find(entry.mountPoint); it != inFlight_.end()) {
        // Never a second call for a mount point: share the one in flight, or skip it as stuck.
        Probe& probe = *it->second;
        if (probe.stuck) {
          log.debug("Mount point is in an unresponsive state", {{"mountpoint", entry.mountPoint}});
          results.push_back(failed(entry, kMountPointTimeout));
        } else if (now - probe.started >= timeout) {
          markStuckLocked(probe, log);
          results.push_back(failed(entry, kMountPointTimeout));
        } else {
          waiting.push_back({it->second, &entry, false});
        }
        ++next;
        continue;
      }
      if (freePlaces == 0) break;
      auto probe = std::make_shared<Probe>();
      probe->mountPoint = entry.mountPoint;
      probe->origin = &log;
      try {
        // Detached on purpose, and never joined by anyone: the call may hang in the kernel for
        // as long as a dead server stays away, and a reload or shutdown must not wait for it.
        // The thread holds only the probe and the immortal prober, and ends when the call
        // returns.
        std::thread([this, probe, fn = settings.statfs] { runProbe(probe, fn); }).detach();
      } catch (const std::system_error& e) {
        log.debug("Error on statfs() system call",
                  {{"mountpoint", entry.mountPoint}, {"err", errnoText(e.code().value())}});
        results.push_back(failed(entry, errnoText(e.code().value())));
        ++next;
        continue;
      }
      // The call's time runs from here: creating threads can be slow on a loaded machine, and
      // that must not count against the mount point. The thread cannot finish before this,
      // since it needs the lock to report.
      probe->started = Clock::now();
      inFlight_[entry.mountPoint] = probe;
      waiting.push_back({std::move(probe), &entry, true});
      --freePlaces;
      ++next;
    }

    now = Clock::now();
    for (auto it = waiting.begin(); it != waiting.end();) {
      Probe& probe = *it->probe;
      const FilesystemLabels& entry = *it->entry;
      if (probe.done && probe.error != 0) {
        std::string reason = errnoText(probe.error);
        log.debug("Error on statfs() system call",
                  {{"mountpoint", entry.mountPoint}, {"err", reason}});
        results.push_back(failed(entry, std::move(reason)));
      } else if (probe.done) {
        FilesystemStats s;
        s.labels = entry;
        const double blockSize = static_cast<double>(probe.result.f_bsize);
        s.size = static_cast<double>(probe.result.f_blocks) * blockSize;
        s.free = static_cast<double>(probe.result.f_bfree) * blockSize;
        s.avail = static_cast<double>(probe.result.f_bavail) * blockSize;
        results.push_back(std::move(s));
      } else if (now - probe.started >= timeout) {
        // Given up for this collection; the call keeps its thread until it returns, and its
        // place goes to the next mount point.
        markStuckLocked(probe, log);
        results.push_back(failed(entry, kMountPointTimeout));
      } else {
        ++it;
        continue;
      }
      if (it->ownsPlace) ++freePlaces;
      it = waiting.erase(it);
    }

    if (next == entries.size() && waiting.empty()) break;
    if (freePlaces > 0 && next < entries.size()) continue;
    auto deadline = Clock::time_point::max();
    for (const Waiting& w : waiting) deadline = std::min(deadline, w.probe->started + timeout);
    changed_.wait_until(lock, stop, deadline, [&] {
      return std::any_of(waiting.begin(), waiting.end(),
                         [](const Waiting& w) { return w.probe->done; });
    });
  }
  return results;
}

}  // namespace halvern
