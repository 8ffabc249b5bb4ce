#include "collector/mount_prober.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace halvern {

// One statfs call, shared by every collection that needs the mount point meanwhile.
struct MountProber::Probe {
  std::string mountPoint;
  StatfsFunction statfs;
  Logger* origin = nullptr;  // the logger of the collection that queued the call
  // Guarded by the prober's lock.
  std::chrono::steady_clock::time_point started;  // when a worker took it
  bool running = false;                           // taken by a worker
  bool done = false;
  bool stuck = false;
  int error = 0;  // errno of a failed call
  struct statfs result {};
  std::vector<Waiter*> waiters;  // collections waiting for it, once per entry
};

// A collection waiting in measure(); lives on its stack and is unlinked before it returns.
struct MountProber::Waiter {
  std::size_t outstanding = 0;  // entries whose probe is neither done nor given up on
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
  s.deviceErrorText = std::move(reason);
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
  // Its worker stays in the kernel and no longer counts, so that another can take its place.
  --workers_;
  --busy_;
  log.debug("Mount point timed out, it is being labeled as stuck and will not be monitored",
            {{"mountpoint", probe.mountPoint}});
}

void MountProber::finishLocked(Probe& probe, int err, const struct statfs& result) {
  probe.done = true;
  probe.error = err;
  probe.result = result;
  auto it = inFlight_.find(probe.mountPoint);
  if (it != inFlight_.end() && it->second.get() == &probe) inFlight_.erase(it);
  // A collection is woken once, when the last call it waits for is back, not once per call.
  bool wake = false;
  for (Waiter* w : probe.waiters) wake |= --w->outstanding == 0;
  probe.waiters.clear();
  if (wake) changed_.notify_all();
}

void MountProber::workerLoop() {
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    std::shared_ptr<Probe> probe = std::move(queue_.front());
    queue_.pop_front();
    probe->running = true;
    probe->started = std::chrono::steady_clock::now();
    ++busy_;
    lock.unlock();
    struct statfs buf {};
    int err = 0;
    try {
      errno = 0;
      if (probe->statfs(probe->mountPoint.c_str(), &buf) != 0) err = errno != 0 ? errno : EIO;
    } catch (...) {
      err = EIO;
    }
    lock.lock();
    const bool stuck = probe->stuck;
    if (!stuck) --busy_;  // a stuck call left both counts when it was marked
    finishLocked(*probe, err, buf);
    if (stuck) {
      if (Logger* log = loggerForLocked(probe->origin)) {
        log->debug("Mount point has recovered, monitoring will resume",
                   {{"mountpoint", probe->mountPoint}});
      }
      return;  // its place went to another worker meanwhile
    }
  }
  --workers_;
}

int MountProber::ensureWorkersLocked() {
  // Workers between two calls take queued probes themselves; start more only while the queue
  // outnumbers them.
  while (workers_ < kStatfsWorkers && static_cast<std::size_t>(workers_ - busy_) < queue_.size()) {
    try {
      // Detached on purpose, and never joined by anyone: a call may hang in the kernel for as
      // long as a dead server stays away, and a reload or shutdown must not wait for it. The
      // thread uses only the immortal prober and the probes it holds.
      std::thread([this] { workerLoop(); }).detach();
    } catch (const std::system_error& e) {
      return workers_ == 0 ? e.code().value() : 0;
    }
    ++workers_;
  }
  return 0;
}

std::vector<FilesystemStats> MountProber::measure(const std::vector<FilesystemLabels>& entries,
                                                  const ProbeSettings& settings, Logger& log,
                                                  std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    std::shared_ptr<Probe> probe;
    const FilesystemLabels* entry;
  };
  std::vector<FilesystemStats> results;
  results.reserve(entries.size());
  std::vector<Waiting> waiting;
  Waiter self;
  const Duration timeout = settings.stuckTimeout;
  // Stops waiting for `probe` without it being done.
  auto forget = [&](Probe& probe) { self.outstanding -= std::erase(probe.waiters, &self); };

  std::unique_lock lock(mu_);
  Clock::time_point now = Clock::now();
  for (const FilesystemLabels& entry : entries) {
    std::shared_ptr<Probe> probe;
    if (auto it = inFlight_.find(entry.mountPoint); it != inFlight_.end()) {
      // Never a second call for a mount point: share the one queued or running, or skip it as
      // stuck.
      probe = it->second;
      if (probe->stuck) {
        log.debug("Mount point is in an unresponsive state", {{"mountpoint", entry.mountPoint}});
        results.push_back(failed(entry, kMountPointTimeout));
        continue;
      }
      if (probe->running && now - probe->started >= timeout) {
        markStuckLocked(*probe, log);
        results.push_back(failed(entry, kMountPointTimeout));
        continue;
      }
    } else {
      probe = std::make_shared<Probe>();
      probe->mountPoint = entry.mountPoint;
      probe->statfs = settings.statfs;
      probe->origin = &log;
      inFlight_.emplace(entry.mountPoint, probe);
      queue_.push_back(probe);
    }
    probe->waiters.push_back(&self);
    ++self.outstanding;
    waiting.push_back({std::move(probe), &entry});
  }

  for (;;) {
    now = Clock::now();
    auto deadline = Clock::time_point::max();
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
      } else if (probe.running && now - probe.started >= timeout) {
        // Given up for this collection; the call keeps its worker until it returns, and a new
        // worker takes the queue on.
        markStuckLocked(probe, log);
        forget(probe);
        results.push_back(failed(entry, kMountPointTimeout));
      } else {
        // A queued call's time has not begun; it cannot be due before a full timeout from now.
        deadline = std::min(deadline, (probe.running ? probe.started : now) + timeout);
        ++it;
        continue;
      }
      it = waiting.erase(it);
    }

    if (waiting.empty() || stop.stop_requested()) break;
    if (const int err = ensureWorkersLocked(); err != 0) {
      // No thread is left to make the queued calls: they fail, for every collection.
      while (!queue_.empty()) {
        std::shared_ptr<Probe> probe = std::move(queue_.front());
        queue_.pop_front();
        finishLocked(*probe, err, {});
      }
      continue;
    }
    changed_.wait_until(lock, stop, deadline, [&] { return self.outstanding == 0; });
  }
  // Left early on a stop: nothing may point at this frame once it returns.
  for (const Waiting& w : waiting) forget(*w.probe);
  return results;
}

}  // namespace halvern
