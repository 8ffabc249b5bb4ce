// The one object that owns every running component: it loads the configuration, builds the
// cache, the collectors, the credentials and the sender, starts them in a fixed order, forwards
// collector batches to the sender with the identity labels, and rebuilds everything on reload.
//
// Every component runs on the manager's scheduler (one thread for the life of the process); the
// manager's own thread only builds components and waits for the sender's start. A reload
// builds and prepares the new components first and only then stops the old ones, so a reload
// that cannot be prepared leaves the running agent as it was.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "agent/systemd_notify.h"
#include "cache/in_memory_cache.h"
#include "collector/periodic_collector.h"
#include "common/agent_stats.h"
#include "common/blocking_worker.h"
#include "common/event_loop.h"
#include "common/logger.h"
#include "config/auth.h"
#include "config/config.h"
#include "config/hot_reload.h"
#include "sender/websocket_sender.h"
#include "web/latest_batches.h"

namespace halvern {

// Applies the configured log level and format to the process-wide logger.
void setupLogging(Logger& logger, const std::string& level, const std::string& format);

// What tests inject; the defaults are the production values.
struct AgentOptions {
  // Empty: the configuration's host.proc_path, host.sys_path, host.root_path and instance.
  std::string procRoot;
  std::string sysRoot;
  std::string rootPath;
  std::string hostname;
  // The sender's waits and transport settings; the gateway settings come from the configuration.
  SenderOptions sender;
  HotReloadOptions hotReload;
  // The transport; empty: WebSocket.
  std::function<std::unique_ptr<GatewayDialer>(EventLoop&)> dialer;
  // Draws from [0, 1) for the jitters; empty: the system's random source.
  RandomUnit random;
  // Told about the start, reloads, the stop and progress (systemd); null: nobody is told.
  LifecycleNotifier* notifier = nullptr;
  // Writes the start announcement; Start calls it once, after the configured log format is in
  // place, or in the initial form when the configuration does not load. Empty: none.
  std::function<void()> announce;
};

class AgentManager {
 public:
  AgentManager(std::string configPath, Logger& logger, std::string version,
               AgentOptions options = {});
  ~AgentManager();
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  Error start();
  // Stops every component. A reload or start under way is cut short first: its waits for the
  // gateway end at once.
  void stop();
  bool isRunning() const;

  // Rebuilds everything from a new, validated configuration (the hot-reload callback).
  Error onConfigReload(const Config& config);
  // Reloads the configuration file now, as a file change would (SIGHUP).
  Error forceReload();

  // The identity labels, appended to every series of the batch in place.
  MetricBatch& addUserUUIDLabel(MetricBatch& batch, const AuthData& auth);

  AgentStats& stats() { return stats_; }
  // The port the scrape endpoint listens on; 0 when it is off or could not listen.
  std::uint16_t webPort();
  EventLoop& loop() { return loop_; }

 private:
  struct Components;

  Result<std::unique_ptr<Components>> initializeComponents(const Config& config, bool reload);
  // Runs `fn` on the disk writer after `delay` (the cache's deferred mirror writes).
  void scheduleDiskWrite(Duration delay, std::function<void()> fn);
  // False when a stop cut the sender's start short.
  bool startComponents(Components& c);
  // On the loop.
  void stopComponents(Components& c);
  Error startHotReload();
  // systemd: the status line, and a watchdog ping while every collector keeps completing. On
  // the loop, so a wedged scheduler stops the pings by itself.
  void armNotifyTimer();
  void notifyTick();

  // Writes the cache mirror off the scheduler. Before the loop: a write the loop's timer hands
  // over is done (or the worker gone) only after the loop has stopped.
  BlockingWorker diskWriter_;
  EventLoop loop_;  // built before and destroyed after everything that runs on it
  const std::string configPath_;
  Logger& logger_;
  const std::string version_;
  AgentOptions options_;
  AgentStats stats_;
  // Where in each interval this process collects and retries: drawn once, kept across reloads,
  // so that a fleet started together spreads its load.
  const double collectPhase_;
  const double retryPhase_;

  mutable std::mutex mu_;  // held for the whole of start, stop and a reload
  bool running_ = false;
  bool stopped_ = false;
  std::stop_source stopping_;  // requested by stop before it takes mu_
  std::unique_ptr<HotReloadManager> hotReloadManager_;
  std::unique_ptr<Components> components_;

  // On the loop: what the notify timer watches, and since when (the start or the last reload).
  std::vector<std::pair<std::string, Duration>> watched_;
  std::chrono::steady_clock::time_point watchedSince_{};
  Duration notifyPeriod_{};
  std::unique_ptr<boost::asio::steady_timer> notifyTimer_;
  // On the loop: the running components' cache (null when off or stopped) and interval, and the
  // confirmed series over the last interval, for the status line.
  InMemoryCache* statusCache_ = nullptr;
  Duration statusInterval_{};
  ConfirmedWindow confirmed_;
  // What the scrape endpoint serves: each collector's last forwarded batch. Kept across reloads.
  LatestBatches latest_;
};

}  // namespace halvern
