// The one object that owns every running component: it loads the configuration, builds the
// cache, the collectors, the credentials and the sender, starts them in a fixed order, forwards
// collector batches to the sender with the identity labels, and rebuilds everything on reload.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/metric_cache.h"
#include "collector/collector_interface.h"
#include "common/logger.h"
#include "config/auth.h"
#include "config/config.h"
#include "config/hot_reload.h"
#include "sender/sender_interface.h"
#include "sender/websocket_sender.h"

namespace halvern {

// Applies the configured log level and format to the process-wide logger.
void setupLogging(Logger& logger, const std::string& level, const std::string& format);

// What tests inject; the defaults are the production values.
struct AgentOptions {
  std::string procRoot = "/proc";
  std::string sysRoot = "/sys";
  std::string hostname;  // empty: ask the operating system
  SenderOptions sender;
  HotReloadOptions hotReload;
};

class AgentManager {
 public:
  AgentManager(std::string configPath, Logger& logger, std::string version,
               AgentOptions options = {});
  ~AgentManager();
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  Error Start();
  // Tells every component to stop; waits for nothing but the forwarding tasks, which end at once.
  void Stop();
  bool IsRunning() const;

  // Rebuilds everything from a new, validated configuration (the hot-reload callback).
  Error onConfigReload(const Config& config);
  // Reloads the configuration file now, as a file change would (SIGHUP).
  Error ForceReload();

  // The identity labels, appended to every series of the batch in place.
  MetricBatch& addUserUUIDLabel(MetricBatch& batch, const AuthData& auth);

 private:
  // One build of the components. Held whole so that a reader sees the old or the new set.
  struct Components {
    std::shared_ptr<MetricCache> cache;
    std::unique_ptr<CollectorInterface> cpu, memory, disk, filesystem, network, system, status;
    std::shared_ptr<SenderInterface> sender;
    std::shared_ptr<const AuthData> authData;
    bool running = false;  // started and not yet stopped: stop never runs twice

    template <typename F>
    void forEachCollector(F&& f) {
      for (auto* c : {&cpu, &memory, &disk, &filesystem, &network, &system, &status}) {
        if (*c) f(**c);
      }
    }
  };

  Error initializeComponents(const Config& config);
  void startComponents();
  void stopComponents();
  Error startHotReload();
  void startMetricsForwarding();
  void forwardMetricsWithLabeling(std::shared_ptr<BatchQueue> queue, std::stop_token stop);
  void joinForwarders();

  // Releases the previous build in an order that never leaves a task with a dangling reference:
  // the sender (and its tasks) before the cache it writes into.
  void releaseComponents();

  const std::string configPath_;
  Logger& logger_;
  const std::string version_;
  AgentOptions options_;

  mutable std::mutex mu_;  // held for the whole of Start, Stop and a reload
  bool running_ = false;
  bool stopped_ = false;
  Components components_;
  std::unique_ptr<HotReloadManager> hotReloadManager_;

  // What forwarding reads for every batch; replaced whole by a rebuild.
  mutable std::shared_mutex currentMu_;
  std::shared_ptr<SenderInterface> currentSender_;
  std::shared_ptr<const AuthData> currentAuth_;

  std::vector<std::jthread> forwarders_;
};

}  // namespace halvern
