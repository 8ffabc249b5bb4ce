// Measures mount points with statfs without letting a hung call (a dead network file system,
// for example) hold a collection, the collector, the scheduler or the process.
//
// The calls run on worker threads that live across collections: one waits for work between
// collections; while calls queue up behind busy workers for longer than a short grace, more
// workers join (up to kStatfsWorkers in calls at once) and leave again once the queue is empty.
// A collection waits for a call at most the stuck timeout; a call that outlasts it marks its
// mount point stuck and is left to its worker, which clears the mark when the call finally
// returns; another worker takes its place. While a call for a mount point is queued or in
// flight no second call is made for it, so at most one thread per mount point ever waits in the
// kernel, whichever collection or collector asks.
#pragma once

#include <sys/statfs.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/event_loop.h"
#include "common/logger.h"
#include "procfs/mountinfo.h"

namespace halvern {

using StatfsFunction = std::function<int(const char* path, struct statfs* out)>;
using procfs::FilesystemLabels;

// The measurement of one mount point. The sizes are 0 and `deviceError` is 1 when the
// measurement failed; `deviceErrorText` then holds the reason.
struct FilesystemStats {
  FilesystemLabels labels;
  std::string deviceErrorText;  // the device_error label: empty unless the measurement failed
  double size = 0;
  double free = 0;
  double avail = 0;
  double files = 0;      // inodes (f_files)
  double filesFree = 0;  // free inodes (f_ffree); 0 on a file system without inodes
  double readonly = 0;   // 1 when mounted read-only
  double deviceError = 0;
};

// The figures of one successful statfs call on the mount `entry`.
FilesystemStats statsOf(FilesystemLabels entry, const struct statfs& result);

// Calls that may be in the kernel at once, not counting stuck ones.
inline constexpr int kStatfsWorkers = 4;
// The device_error text of a mount point skipped or given up on as stuck.
inline constexpr const char* kMountPointTimeout = "mountpoint timeout";

struct ProbeSettings {
  StatfsFunction statfs;
  Duration stuckTimeout;
};

class MountProber {
 public:
  struct Waiter;
  using Done = std::function<void(std::vector<FilesystemStats>)>;

  // The process-wide prober: the set of stuck mount points outlives any one collector (a
  // collector built after a reload must still skip a mount point whose call hangs), and the
  // threads left in the kernel may outlive every collector. It is created on first use and
  // deliberately never destroyed, so a thread still in statfs at exit never touches a destroyed
  // object. This is the one mutable global of the agent.
  static MountProber& instance();

  MountProber(const MountProber&) = delete;
  MountProber& operator=(const MountProber&) = delete;

  // One measurement of `entries` (already filtered) whose completion is posted to `loop`:
  // `done` receives the measurements in the order they completed. Stuck mount points, and
  // calls that outlast the timeout in this measurement, yield a measurement with
  // deviceErrorText = kMountPointTimeout. Call on the loop's thread.
  class Measurement {
   public:
    ~Measurement();
    Measurement(const Measurement&) = delete;
    Measurement& operator=(const Measurement&) = delete;
    // Gives up: `done` is not called once this returns. Calls queued or running are left to
    // the workers. On the loop's thread.
    void cancel();

   private:
    friend class MountProber;
    Measurement() = default;
    std::shared_ptr<Waiter> waiter_;
  };
  std::unique_ptr<Measurement> measureAsync(const std::vector<FilesystemLabels>& entries,
                                            const ProbeSettings& settings, Logger& log,
                                            EventLoop& loop, Done done);

  // The same, waiting on the calling thread. A stop request ends the wait at once and returns
  // what is measured so far.
  std::vector<FilesystemStats> measure(const std::vector<FilesystemLabels>& entries,
                                       const ProbeSettings& settings, Logger& log,
                                       const std::stop_token& stop = {});

  // The recovery of a stuck mount point is logged by the thread whose call returns, possibly
  // after the collector that started it has gone. It is logged to that collector's logger while
  // the collector lives, else to the newest live collector's, else not at all. A collector
  // attaches its logger when it is built and detaches it before it goes.
  void attachLogger(Logger* log);
  void detachLogger(Logger* log);

  // Worker threads alive now, stuck ones included (for tests and the footprint figures).
  int threads();

 private:
  struct Probe;

  MountProber() = default;
  void workerLoop();
  // Starts a worker when calls wait and every worker is busy, or when none is left. Returns the
  // errno of a failed thread start when no worker is left for the queue.
  int ensureWorkersLocked(bool queueWaited);
  std::shared_ptr<Waiter> startLocked(const std::vector<FilesystemLabels>& entries,
                                      const ProbeSettings& settings, Logger& log);
  // Gives up on calls that outlasted the timeout, starts workers when the queue waits, and
  // collects finished calls; returns when to look again (max when nothing is pending).
  std::chrono::steady_clock::time_point reviewLocked(Waiter& w);
  std::vector<FilesystemStats> resultsLocked(Waiter& w);
  void forgetLocked(Waiter& w);
  // Records the outcome, unlists the call and tells the measurements it was the last one for.
  void finishLocked(Probe& probe, int err, const struct statfs& result);
  void markStuckLocked(Probe& probe, Logger& log);
  Logger* loggerForLocked(Logger* origin) const;

  std::mutex mu_;
  std::condition_variable_any changed_;  // some blocking measurement may be complete
  std::condition_variable work_;         // the queue has work for an idle worker
  // Queued and running calls, by mount point; a stuck mount point is one whose probe is marked.
  std::map<std::string, std::shared_ptr<Probe>> inFlight_;
  std::deque<std::shared_ptr<Probe>> queue_;                // not yet taken by a worker
  std::chrono::steady_clock::time_point queueBusySince_{};  // since when work waits for a worker
  int workers_ = 0;                                         // live workers not in a stuck call
  int busy_ = 0;                                            // of those, the ones in a call
  int threads_ = 0;               // every worker thread, stuck ones included
  std::vector<Logger*> loggers_;  // attached loggers, newest last; duplicates allowed
};

}  // namespace halvern
