#include "collector/mount_prober.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace halvern {

using Clock = std::chrono::steady_clock;

// One statfs call, shared by every measurement that needs the mount point meanwhile.
struct MountProber::Probe {
  std::string mountPoint;
  StatfsFunction statfs;
  Logger* origin = nullptr;  // the logger of the measurement that queued the call
  // Guarded by the prober's lock.
  Clock::time_point queued;
  Clock::time_point started;  // when a worker took it
  bool running = false;       // taken by a worker
  bool done = false;
  bool stuck = false;
  int error = 0;  // errno of a failed call
  std::uint64_t finishSeq = 0;
  struct statfs result {};
  std::vector<Waiter*> waiters;  // measurements waiting for it, once per entry
};

// One measurement. Guarded by the prober's lock, except the scheduler-side members.
struct MountProber::Waiter {
  struct Item {
    std::shared_ptr<Probe> probe;  // null once resolved without it (stuck, given up)
    FilesystemLabels entry;
    std::uint64_t seq = 0;  // completion order, for results given up here
    bool gaveUp = false;
  };
  std::vector<Item> items;
  std::size_t outstanding = 0;  // items whose probe is neither done nor given up on
  Logger* log = nullptr;
  Duration timeout{};
  bool active = true;
  // Asynchronous measurements only.
  EventLoop* loop = nullptr;
  bool wakePosted = false;
  Done done;
  // Looks at the measurement on the scheduler; it holds the waiter only weakly.
  std::shared_ptr<std::function<void()>> review;
  std::unique_ptr<boost::asio::steady_timer> timer;  // scheduler thread only
};

namespace {

std::uint64_t gSeq = 0;  // guarded by the prober's lock

FilesystemStats failed(const FilesystemLabels& entry, std::string reason) {
  FilesystemStats s;
  s.labels = entry;
  s.deviceErrorText = std::move(reason);
  s.deviceError = 1;
  return s;
}

// Calls queue behind busy workers for this long before another worker joins in: long enough
// that ordinary calls (microseconds) never need a second thread, short enough that a hung call
// does not make every later mount point wait for the full stuck timeout.
Duration queueGrace(Duration timeout) {
  return std::min<Duration>(timeout / 10, std::chrono::milliseconds(100));
}

// Set by the kernel in f_flags when it fills them in (since Linux 2.6.36); before that the
// field means nothing and the mount options say whether the mount is read-only.
constexpr unsigned long kStatfsFlagsValid = 0x0020;

bool hasOption(std::string_view options, std::string_view option) {
  while (!options.empty()) {
    const std::size_t comma = options.find(',');
    if (options.substr(0, comma) == option) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

FilesystemStats statsOf(FilesystemLabels entry, const struct statfs& result) {
  FilesystemStats s;
  s.labels = std::move(entry);
  const double blockSize = static_cast<double>(result.f_bsize);
  s.size = static_cast<double>(result.f_blocks) * blockSize;
  s.free = static_cast<double>(result.f_bfree) * blockSize;
  s.avail = static_cast<double>(result.f_bavail) * blockSize;
  s.files = static_cast<double>(result.f_files);
  // A file system without inodes may leave f_ffree undefined.
  s.filesFree = result.f_files == 0 ? 0 : static_cast<double>(result.f_ffree);
  const auto flags = static_cast<unsigned long>(result.f_flags);
  const bool readonly = (flags & kStatfsFlagsValid) != 0 ? (flags & ST_RDONLY) != 0
                                                         : hasOption(s.labels.options, "ro");
  s.readonly = readonly ? 1 : 0;
  return s;
}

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

int MountProber::threads() {
  std::lock_guard lock(mu_);
  return threads_;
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
  probe.finishSeq = ++gSeq;
  auto it = inFlight_.find(probe.mountPoint);
  if (it != inFlight_.end() && it->second.get() == &probe) inFlight_.erase(it);
  // A measurement is woken once, when the last call it waits for is back, not once per call.
  bool wakeBlocking = false;
  for (Waiter* w : probe.waiters) {
    if (--w->outstanding != 0) continue;
    if (w->loop == nullptr) {
      wakeBlocking = true;
    } else if (w->active && !w->wakePosted) {
      w->wakePosted = true;
      // The measurement may be cancelled before this runs; the review then finds it inactive.
      boost::asio::post(w->loop->context(), [review = w->review] { (*review)(); });
    }
  }
  probe.waiters.clear();
  if (wakeBlocking) changed_.notify_all();
}

void MountProber::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty()) {
      // Workers that joined for a burst leave; one stays for the next collection.
      if (workers_ > 1) {
        --workers_;
        --threads_;
        return;
      }
      work_.wait(lock);
    }
    std::shared_ptr<Probe> probe = std::move(queue_.front());
    queue_.pop_front();
    if (!queue_.empty()) queueBusySince_ = Clock::now();
    probe->running = true;
    probe->started = Clock::now();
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
    if (!stuck) continue;
    if (Logger* log = loggerForLocked(probe->origin)) {
      log->debug("Mount point has recovered, monitoring will resume",
                 {{"mountpoint", probe->mountPoint}});
    }
    // Its place went to another worker meanwhile, unless none is left.
    if (workers_ > 0) {
      --threads_;
      return;
    }
    ++workers_;
  }
}

int MountProber::ensureWorkersLocked(bool queueWaited) {
  if (queue_.empty()) return 0;
  const bool needOne =
      workers_ == 0 || (busy_ == workers_ && queueWaited && workers_ < kStatfsWorkers);
  if (!needOne) {
    work_.notify_one();
    return 0;
  }
  try {
    // Detached on purpose, and never joined by anyone: a call may hang in the kernel for as long
    // as a dead server stays away, and a reload or shutdown must not wait for it. The thread uses
    // only the immortal prober and the probes it holds.
    std::thread([this] { workerLoop(); }).detach();
  } catch (const std::system_error& e) {
    return workers_ == 0 ? e.code().value() : 0;
  }
  ++workers_;
  ++threads_;
  return 0;
}

std::shared_ptr<MountProber::Waiter> MountProber::startLocked(
    const std::vector<FilesystemLabels>& entries, const ProbeSettings& settings, Logger& log) {
  auto w = std::make_shared<Waiter>();
  w->log = &log;
  w->timeout = settings.stuckTimeout;
  w->items.reserve(entries.size());
  const Clock::time_point now = Clock::now();
  bool queued = false;
  for (const FilesystemLabels& entry : entries) {
    std::shared_ptr<Probe> probe;
    if (auto it = inFlight_.find(entry.mountPoint); it != inFlight_.end()) {
      // Never a second call for a mount point: share the one queued or running, or skip it as
      // stuck.
      probe = it->second;
      if (probe->stuck) {
        log.debug("Mount point is in an unresponsive state", {{"mountpoint", entry.mountPoint}});
        w->items.push_back({nullptr, entry, ++gSeq, true});
        continue;
      }
      if (probe->running && now - probe->started >= settings.stuckTimeout) {
        markStuckLocked(*probe, log);
        w->items.push_back({nullptr, entry, ++gSeq, true});
        continue;
      }
    } else {
      probe = std::make_shared<Probe>();
      probe->mountPoint = entry.mountPoint;
      probe->statfs = settings.statfs;
      probe->origin = &log;
      probe->queued = now;
      inFlight_.emplace(entry.mountPoint, probe);
      if (queue_.empty()) queueBusySince_ = now;
      queue_.push_back(probe);
      queued = true;
    }
    probe->waiters.push_back(w.get());
    ++w->outstanding;
    w->items.push_back({std::move(probe), entry, 0, false});
  }
  if (queued) work_.notify_one();
  return w;
}

Clock::time_point MountProber::reviewLocked(Waiter& w) {
  const Clock::time_point now = Clock::now();
  auto next = Clock::time_point::max();
  for (Waiter::Item& item : w.items) {
    if (item.gaveUp || !item.probe || item.probe->done) continue;
    Probe& probe = *item.probe;
    if (probe.running && now - probe.started >= w.timeout) {
      // Given up for this measurement; the call keeps its worker until it returns, and a new
      // worker takes the queue on.
      markStuckLocked(probe, *w.log);
      std::erase(probe.waiters, &w);
      --w.outstanding;
      item.gaveUp = true;
      item.seq = ++gSeq;
      continue;
    }
    // A queued call's time has not begun; it cannot be due before a full timeout from now.
    next = std::min(next, (probe.running ? probe.started : now) + w.timeout);
  }
  if (!queue_.empty() && w.outstanding > 0) {
    const Duration grace = queueGrace(w.timeout);
    if (const int err = ensureWorkersLocked(now - queueBusySince_ >= grace); err != 0) {
      // No thread is left to make the queued calls: they fail, for every measurement.
      while (!queue_.empty()) {
        std::shared_ptr<Probe> probe = std::move(queue_.front());
        queue_.pop_front();
        finishLocked(*probe, err, {});
      }
    } else if (!queue_.empty()) {
      next = std::min(next, std::max(now, queueBusySince_) + grace);
    }
  }
  return next;
}

std::vector<FilesystemStats> MountProber::resultsLocked(Waiter& w) {
  struct Ordered {
    std::uint64_t seq;
    FilesystemStats stats;
  };
  std::vector<Ordered> ordered;
  ordered.reserve(w.items.size());
  for (Waiter::Item& item : w.items) {
    if (item.gaveUp || !item.probe) {
      ordered.push_back({item.seq, failed(item.entry, kMountPointTimeout)});
      continue;
    }
    const Probe& probe = *item.probe;
    if (!probe.done) continue;  // only after a stop: what is not measured yet is left out
    if (probe.error != 0) {
      std::string reason = errnoMessage(probe.error);
      w.log->debug("Error on statfs() system call",
                   {{"mountpoint", item.entry.mountPoint}, {"err", reason}});
      ordered.push_back({probe.finishSeq, failed(item.entry, std::move(reason))});
      continue;
    }
    ordered.push_back({probe.finishSeq, statsOf(std::move(item.entry), probe.result)});
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Ordered& a, const Ordered& b) { return a.seq < b.seq; });
  std::vector<FilesystemStats> out;
  out.reserve(ordered.size());
  for (Ordered& o : ordered) out.push_back(std::move(o.stats));
  return out;
}

void MountProber::forgetLocked(Waiter& w) {
  w.active = false;
  // Nothing may point at the measurement once it is done.
  for (Waiter::Item& item : w.items) {
    if (item.probe && !item.probe->done) std::erase(item.probe->waiters, &w);
    item.probe.reset();
  }
  w.outstanding = 0;
}

std::vector<FilesystemStats> MountProber::measure(const std::vector<FilesystemLabels>& entries,
                                                  const ProbeSettings& settings, Logger& log,
                                                  const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  std::shared_ptr<Waiter> w = startLocked(entries, settings, log);
  for (;;) {
    const auto next = reviewLocked(*w);
    if (w->outstanding == 0 || stop.stop_requested()) break;
    changed_.wait_until(lock, stop, next, [&] { return w->outstanding == 0; });
  }
  std::vector<FilesystemStats> out = resultsLocked(*w);
  forgetLocked(*w);
  return out;
}

MountProber::Measurement::~Measurement() { cancel(); }

void MountProber::Measurement::cancel() {
  if (!waiter_) return;
  std::shared_ptr<Waiter> w = std::move(waiter_);
  if (w->timer) w->timer->cancel();
  MountProber& p = MountProber::instance();
  std::lock_guard lock(p.mu_);
  p.forgetLocked(*w);
}

std::unique_ptr<MountProber::Measurement> MountProber::measureAsync(
    const std::vector<FilesystemLabels>& entries, const ProbeSettings& settings, Logger& log,
    EventLoop& loop, Done done) {
  std::unique_ptr<Measurement> m(new Measurement());
  // Looks at the measurement on the scheduler: at its deadlines and when its last call is back.
  auto review = std::make_shared<std::function<void()>>();
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    w = startLocked(entries, settings, log);
    // Set before any worker can see the waiter as asynchronous: a finished call posts `review`.
    w->review = review;
    w->done = std::move(done);
    w->loop = &loop;
  }
  w->timer = std::make_unique<boost::asio::steady_timer>(loop.context());
  m->waiter_ = w;
  std::weak_ptr<Waiter> weak = w;
  *review = [this, weak] {
    std::shared_ptr<Waiter> self = weak.lock();
    if (!self) return;
    std::unique_lock lock(mu_);
    if (!self->active) return;
    self->wakePosted = false;
    const auto next = reviewLocked(*self);
    if (self->outstanding == 0) {
      std::vector<FilesystemStats> out = resultsLocked(*self);
      forgetLocked(*self);
      Done finish = std::move(self->done);
      lock.unlock();
      self->timer->cancel();
      finish(std::move(out));
      return;
    }
    lock.unlock();
    self->timer->expires_at(next);
    self->timer->async_wait([review = self->review](const boost::system::error_code& ec) {
      if (!ec) (*review)();
    });
  };
  boost::asio::post(loop.context(), [review] { (*review)(); });
  return m;
}

}  // namespace halvern
