#include "agent/agent_manager.h"

#include "cache/in_memory_cache.h"
#include "collector/cpu_collector.h"
#include "collector/disk_collector.h"
#include "collector/filesystem_collector.h"
#include "collector/memory_collector.h"
#include "collector/network_collector.h"
#include "collector/periodic_collector.h"
#include "collector/status_collector.h"
#include "collector/system_collector.h"

namespace halvern {

void setupLogging(Logger& logger, const std::string& level, const std::string& format) {
  LogLevel parsed = LogLevel::Info;
  if (parseLogLevel(level, parsed)) logger.setLevel(parsed);
  logger.setFormat(format == "json" ? LogFormat::Json : LogFormat::Text);
}

AgentManager::AgentManager(std::string configPath, Logger& logger, std::string version,
                           AgentOptions options)
    : configPath_(std::move(configPath)),
      logger_(logger),
      version_(std::move(version)),
      options_(std::move(options)) {}

AgentManager::~AgentManager() {
  // Tasks must be gone before the objects they use: watcher, forwarding, then the components.
  if (hotReloadManager_) hotReloadManager_->Stop();
  hotReloadManager_.reset();
  {
    std::lock_guard lock(mu_);
    stopComponents();
  }
  joinForwarders();
  releaseComponents();
}

bool AgentManager::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

Error AgentManager::Start() {
  std::lock_guard lock(mu_);
  if (running_) return Error::make("agent manager is already running");

  Result<Config> config = LoadConfig(configPath_);
  if (!config) return Error::wrap("failed to load configuration", config.error());

  setupLogging(logger_, config->Log.Level, config->Log.Format);

  if (Error err = initializeComponents(*config)) {
    return Error::wrap("failed to initialize components", err);
  }
  if (Error err = startHotReload()) {
    logger_.warn("Failed to start hot reload manager, continuing without hot reload",
                 {{"error", err}});
  }
  startComponents();
  startMetricsForwarding();
  running_ = true;
  logger_.info("Agent manager started successfully");
  return {};
}

void AgentManager::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    logger_.info("Stopping agent manager");
    if (hotReloadManager_) hotReloadManager_->Stop();
    stopComponents();
    running_ = false;
    stopped_ = true;
    logger_.info("Agent manager stopped");
  }
}

Error AgentManager::onConfigReload(const Config& config) {
  std::lock_guard lock(mu_);
  // A reload that was already under way when the agent stopped must not bring anything back.
  if (stopped_) return Error::make("agent manager is stopped");
  logger_.info("Applying new configuration");
  stopComponents();
  joinForwarders();
  if (Error err = initializeComponents(config)) {
    return Error::wrap("failed to reinitialize components", err);
  }
  startComponents();
  startMetricsForwarding();
  logger_.info("Configuration reload completed successfully");
  return {};
}

Error AgentManager::ForceReload() {
  HotReloadManager* watcher = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!running_) return Error::make("agent manager is not running");
    watcher = hotReloadManager_.get();
  }
  // The watcher lives until the manager is destroyed, which happens after the signal task ends.
  if (!watcher) return Error::make("hot reload is not available");
  return watcher->ForceReload();
}

void AgentManager::releaseComponents() {
  {
    std::unique_lock lock(currentMu_);
    currentSender_.reset();
    currentAuth_.reset();
  }
  components_.sender.reset();
  for (auto* c : {&components_.cpu, &components_.memory, &components_.disk,
                  &components_.filesystem, &components_.network, &components_.system,
                  &components_.status}) {
    c->reset();
  }
  components_.cache.reset();
  components_.authData.reset();
  components_.running = false;
}

Error AgentManager::initializeComponents(const Config& config) {
  releaseComponents();
  Components& c = components_;

  if (config.Cache.Enabled) {
    c.cache = NewInMemoryCache(config.Cache.MaxSizeMB, config.Cache.DiskBackup.Enabled,
                               config.Cache.DiskBackup.Path, logger_);
    logger_.info("Metric cache enabled", {{"max_size_mb", config.Cache.MaxSizeMB},
                                          {"disk_backup", config.Cache.DiskBackup.Enabled}});
  }

  CollectorEnv env;
  env.interval = config.Send.Interval;
  env.logger = &logger_;
  env.prefix = config.MetricsPrefix;
  env.hostname = options_.hostname;
  env.procRoot = options_.procRoot;
  env.sysRoot = options_.sysRoot;

  env.capacity = 100;
  c.cpu = NewCPUCollector(env);
  c.memory = NewMemoryCollector(env);
  if (config.Collector.Disk.Enabled) {
    c.disk = NewDiskCollectorForPlatform(env, config.Collector.Disk.DeviceExclude,
                                         config.Collector.Disk.DeviceInclude);
  } else {
    logger_.warn("Disk collector is disabled in configuration");
  }
  if (config.Collector.Filesystem.Enabled) {
    auto fs = NewFilesystemCollector(env);
    if (!config.Collector.Filesystem.MountPointsExclude.empty()) {
      fs->SetMountPointFilter(config.Collector.Filesystem.MountPointsExclude);
    }
    if (!config.Collector.Filesystem.FSTypesExclude.empty()) {
      fs->SetFSTypeFilter(config.Collector.Filesystem.FSTypesExclude);
    }
    c.filesystem = std::move(fs);
  } else {
    logger_.warn("Filesystem collector is disabled in configuration");
  }
  if (config.Collector.Network.Enabled) {
    c.network = NewNetworkCollector(env);
  } else {
    logger_.warn("Network collector is disabled in configuration");
  }
  env.capacity = 50;
  if (config.Collector.System.Enabled) {
    c.system = NewSystemCollector(env);
  } else {
    logger_.warn("System collector disabled in configuration");
  }
  const std::string& phrase = config.Varnholt.OneTimePhrase.empty()
                                  ? std::string(kDefaultOneTimePhrasePath)
                                  : config.Varnholt.OneTimePhrase;
  c.status = NewStatusCollector(env, version_, phrase);

  Result<AuthData> auth = ReadAuthData(config.Varnholt.UserUUID, config.Varnholt.AgentToken,
                                       config.Varnholt.MachineID, &logger_);
  if (!auth) return Error::wrap("failed to read authentication data", auth.error());
  c.authData = std::make_shared<const AuthData>(std::move(*auth));

  logger_.info("Creating WebSocket sender");
  // Validation bounds these three far below the range of int.
  c.sender = NewWebSocketSender(config.Varnholt.URL, config.Varnholt.Timeout, c.cache.get(),
                                static_cast<int>(config.Cache.RetryIntervalSeconds),
                                static_cast<int>(config.Cache.MaxRetryAttempts), logger_,
                                c.authData, static_cast<int>(config.Varnholt.AuthRetryAttempts),
                                options_.sender);

  std::unique_lock lock(currentMu_);
  currentSender_ = c.sender;
  currentAuth_ = c.authData;
  return {};
}

void AgentManager::startComponents() {
  Components& c = components_;
  if (c.cache) c.cache->Start();
  c.forEachCollector([](CollectorInterface& collector) { collector.Start(); });
  c.running = true;
  if (c.sender) c.sender->Start();
}

void AgentManager::stopComponents() {
  Components& c = components_;
  if (!c.running) return;
  c.running = false;
  for (auto& f : forwarders_) f.request_stop();
  c.forEachCollector([](CollectorInterface& collector) { collector.Stop(); });
  if (c.sender) c.sender->Stop();
  if (c.cache) c.cache->Stop();
}

Error AgentManager::startHotReload() {
  auto manager = HotReloadManager::NewHotReloadManager(
      configPath_, logger_, [this](const Config& config) { return onConfigReload(config); },
      options_.hotReload);
  if (!manager) return Error::wrap("failed to create hot reload manager", manager.error());
  hotReloadManager_ = std::move(*manager);
  hotReloadManager_->Start();
  return {};
}

void AgentManager::startMetricsForwarding() {
  components_.forEachCollector([this](CollectorInterface& collector) {
    forwarders_.emplace_back([this, queue = collector.GetMetricsChannel()](std::stop_token stop) {
      forwardMetricsWithLabeling(queue, stop);
    });
  });
}

void AgentManager::joinForwarders() {
  for (auto& f : forwarders_) f.request_stop();
  forwarders_.clear();  // jthread joins; each task ends at its next wait
}

void AgentManager::forwardMetricsWithLabeling(std::shared_ptr<BatchQueue> queue,
                                              std::stop_token stop) {
  while (auto batch = queue->pop(stop)) {
    std::shared_ptr<SenderInterface> sender;
    std::shared_ptr<const AuthData> auth;
    {
      std::shared_lock lock(currentMu_);
      sender = currentSender_;
      auth = currentAuth_;
    }
    if (!sender || !auth) continue;  // between builds: nothing to hand the batch to
    addUserUUIDLabel(*batch, *auth);
    sender->SendMetrics(std::move(*batch));
  }
}

MetricBatch& AgentManager::addUserUUIDLabel(MetricBatch& batch, const AuthData& auth) {
  if (auth.UserUUID.empty()) {
    logger_.fatal("user_uuid is required but not available - stopping agent");
  }
  if (auth.MachineID.empty()) {
    logger_.fatal("machine_id is required but not available - stopping agent");
  }
  for (TimeSeries& series : batch) {
    series.labels.push_back(Label{"user_uuid", auth.UserUUID.reveal()});
    series.labels.push_back(Label{"machine_id", auth.MachineID.reveal()});
  }
  logger_.debug("Added user_uuid and machine_id labels to metrics",
                {{"metrics_count", batch.size()},
                 {"user_uuid", auth.UserUUID},
                 {"machine_id", auth.MachineID}});
  return batch;
}

}  // namespace halvern
