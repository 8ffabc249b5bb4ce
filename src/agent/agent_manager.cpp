#include "agent/agent_manager.h"

#include <boost/asio/steady_timer.hpp>
#include <cstdlib>

#include "collector/registry.h"
#include "config/check.h"
#include "web/scrape.h"
#include "web/web_server.h"

namespace halvern {

void setupLogging(Logger& logger, const std::string& level, const std::string& format) {
  LogLevel parsed = LogLevel::Info;
  if (parseLogLevel(level, parsed)) logger.setLevel(parsed);
  logger.setFormat(format == "json" ? LogFormat::Json : LogFormat::Text);
}

namespace {

using Labels = std::vector<Label>;

std::int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Between a collector and the sender: the configured static labels and then the identity
// labels go onto every series, then the batch waits for the sender within the collector's
// bound. Runs on the scheduler.
class ForwardingSink final : public BatchSink {
 public:
  ForwardingSink(AgentManager& manager, WebSocketSender& sender, int producer,
                 std::shared_ptr<const AuthData> auth, std::shared_ptr<const Labels> labels)
      : manager_(manager),
        sender_(sender),
        producer_(producer),
        auth_(std::move(auth)),
        labels_(std::move(labels)) {}

  bool offer(MetricBatch& batch) override {
    if (!labels_->empty()) {
      for (TimeSeries& series : batch) {
        series.labels.insert(series.labels.end(), labels_->begin(), labels_->end());
      }
    }
    manager_.addUserUUIDLabel(batch, *auth_);
    if (latest_ != nullptr) latest_->record(name_, batch);
    return sender_.sendMetrics(producer_, batch);
  }

  // Keeps a copy of every batch for the scrape endpoint.
  void recordInto(LatestBatches* latest, std::string_view name) {
    latest_ = latest;
    name_ = name;
  }

 private:
  AgentManager& manager_;
  WebSocketSender& sender_;
  const int producer_;
  const std::shared_ptr<const AuthData> auth_;
  const std::shared_ptr<const Labels> labels_;  // sorted by name
  LatestBatches* latest_ = nullptr;
  std::string_view name_;
};

}  // namespace

// One build of the components.
struct AgentManager::Components {
  struct Unit {
    std::string_view name;
    std::unique_ptr<PeriodicCollector> collector;
    std::unique_ptr<ForwardingSink> sink;
  };
  std::unique_ptr<InMemoryCache> cache;
  bool diskBackup = false;       // the cache is mirrored to disk
  std::vector<Unit> collectors;  // in start order
  std::shared_ptr<const AuthData> authData;
  std::unique_ptr<WebSocketSender> sender;
  std::unique_ptr<web::WebServer> web;  // null when the endpoint is off
  Duration interval{};
  bool running = false;  // started and not yet stopped: stop never runs twice
};

AgentManager::AgentManager(std::string configPath, Logger& logger, std::string version,
                           AgentOptions options)
    : configPath_(std::move(configPath)),
      logger_(logger),
      version_(std::move(version)),
      options_(std::move(options)),
      collectPhase_(options_.random ? options_.random() : systemRandomUnit()()),
      retryPhase_(options_.random ? options_.random() : systemRandomUnit()()) {
  if (!options_.random) options_.random = systemRandomUnit();
}

AgentManager::~AgentManager() {
  // Waits end first, then the watcher (it may be inside a reload), then the components, on the
  // loop they run on.
  stopping_.request_stop();
  if (hotReloadManager_) hotReloadManager_->stop();
  hotReloadManager_.reset();
  std::lock_guard lock(mu_);
  loop_.call([&] {
    notifyTimer_.reset();
    if (components_) {
      stopComponents(*components_);
      components_.reset();
    }
  });
}

bool AgentManager::isRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

Error AgentManager::start() {
  std::lock_guard lock(mu_);
  if (running_) return Error::make("agent manager is already running");

  KeyFindings findings;
  Result<Config> config = loadConfig(configPath_, {}, &findings);
  if (config) setupLogging(logger_, config->Log.Level, config->Log.Format);
  if (options_.announce) std::exchange(options_.announce, nullptr)();
  // Unknown keys are only warned about (the file may be meant for a newer agent), unless the
  // file asks to be strict: then they are among the reasons it did not load.
  logKeyFindings(logger_, findings);
  if (!config) return Error::wrap("failed to load configuration", config.error());

  stats_.configLastReloadSuccessMs.store(wallClockMs());
  auto built = initializeComponents(*config, /*reload=*/false);
  if (!built) return Error::wrap("failed to initialize components", built.error());
  components_ = std::move(*built);

  if (Error err = startHotReload()) {
    logger_.warn("Failed to start hot reload manager, continuing without hot reload",
                 {{"error", err}});
  }
  if (!startComponents(*components_)) return Error::make("agent manager is stopping");
  running_ = true;
  logger_.info("Agent manager started successfully");
  if (options_.notifier != nullptr) {
    options_.notifier->ready();
    const std::optional<Duration> watchdog = options_.notifier->watchdogPeriod();
    notifyPeriod_ = watchdog ? *watchdog / 2 : components_->interval;
    loop_.call([this] { notifyTick(); });
  }
  return {};
}

void AgentManager::stop() {
  // Cut a reload's or a start's waits for the gateway short before waiting for the lock.
  stopping_.request_stop();
  std::lock_guard lock(mu_);
  if (!running_) return;
  if (options_.notifier != nullptr) {
    // No ping after the word that the agent stops.
    loop_.call([&] { notifyTimer_.reset(); });
    options_.notifier->stopping();
  }
  logger_.info("Stopping agent manager");
  if (hotReloadManager_) hotReloadManager_->stop();
  if (components_) {
    loop_.call([&] {
      stopComponents(*components_);
      // What the cache holds now (what the sender could not deliver included) ends with the
      // process unless a disk mirror keeps it: say so once, with the count.
      if (components_->cache && !components_->diskBackup) {
        const std::size_t held = components_->cache->stats().series;
        if (held > 0) {
          logger_.warn("Stopping with cached series and no disk backup, dropping them",
                       {{"count", held}});
        }
      }
    });
  }
  running_ = false;
  stopped_ = true;
  logger_.info("Agent manager stopped");
}

Error AgentManager::onConfigReload(const Config& config) {
  std::lock_guard lock(mu_);
  // A reload that was already under way when the agent stopped must not bring anything back.
  if (stopped_ || stopping_.stop_requested()) return Error::make("agent manager is stopped");
  logger_.info("Applying new configuration");
  // systemd shows the unit reloading until this reload is over, whatever its outcome.
  if (options_.notifier != nullptr) options_.notifier->reloading();
  struct ReadyAgain {
    LifecycleNotifier* notifier;
    ~ReadyAgain() {
      if (notifier != nullptr) notifier->ready();
    }
  } readyAgain{options_.notifier};
  // Everything that can fail happens before the running components are touched.
  auto built = initializeComponents(config, /*reload=*/true);
  if (!built) return Error::wrap("failed to reinitialize components", built.error());
  std::unique_ptr<Components> next = std::move(*built);

  loop_.call([&] {
    if (components_) {
      // A collector whose interval stays keeps its ticks: a reload neither delays nor adds one
      // of its collections.
      for (Components::Unit& unit : next->collectors) {
        for (const Components::Unit& old : components_->collectors) {
          if (old.name == unit.name && old.collector) {
            unit.collector->continueSchedule(*old.collector);
          }
        }
      }
      stopComponents(*components_);
      // What the old cache holds (the batches its sender could not deliver included) is not
      // lost with it.
      if (components_->cache && next->cache) next->cache->adoptFrom(*components_->cache);
      components_.reset();
    }
  });
  components_ = std::move(next);
  if (!startComponents(*components_)) return Error::make("agent manager is stopping");
  logger_.info("Configuration reload completed successfully");
  return {};
}

Error AgentManager::forceReload() {
  HotReloadManager* watcher = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!running_) return Error::make("agent manager is not running");
    watcher = hotReloadManager_.get();
  }
  // The watcher lives until the manager is destroyed, which happens after the signal task ends.
  if (!watcher) return Error::make("hot reload is not available");
  return watcher->forceReload();
}

void AgentManager::scheduleDiskWrite(Duration delay, std::function<void()> fn) {
  // Called on the loop (or, while a reload prepares, by the manager); the timer owns itself.
  loop_.post([this, delay, fn = std::move(fn)]() mutable {
    auto timer = std::make_shared<boost::asio::steady_timer>(loop_.context(), delay);
    timer->async_wait([this, timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) diskWriter_.post(fn);
    });
  });
}

Result<std::unique_ptr<AgentManager::Components>> AgentManager::initializeComponents(
    const Config& config, bool reload) {
  auto c = std::make_unique<Components>();

  c->diskBackup = config.Cache.DiskBackup.Enabled;
  if (config.Cache.Enabled) {
    CacheOptions cacheOptions;
    cacheOptions.scheduleFlush = [this](Duration delay, std::function<void()> fn) {
      scheduleDiskWrite(delay, std::move(fn));
    };
    cacheOptions.onEvicted = [this](std::size_t series) {
      stats_.dropped(DropReason::Evicted, series);
    };
    // A reload hands the running cache's batches over; the file then holds nothing it has not.
    cacheOptions.loadFile = !(reload && components_ && components_->cache);
    c->cache = NewInMemoryCache(config.Cache.MaxSizeMB, config.Cache.DiskBackup.Enabled,
                                config.Cache.DiskBackup.Path, logger_, std::move(cacheOptions));
    logger_.info("Metric cache enabled", {{"max_size_mb", config.Cache.MaxSizeMB},
                                          {"disk_backup", config.Cache.DiskBackup.Enabled}});
  }

  c->interval = config.Send.Interval;
  CollectorEnv process;
  process.logger = &logger_;
  process.hostname = options_.hostname;
  process.procRoot = options_.procRoot;
  process.sysRoot = options_.sysRoot;
  process.rootPath = options_.rootPath;
  process.loop = &loop_;
  process.stats = &stats_;
  CollectorContext context{version_, &stats_, {}};
  if (c->cache) {
    context.cacheLevel = [cache = c->cache.get()] {
      const CacheStats held = cache->stats();
      return CacheLevel{held.series, held.bytes, held.oldestSampleMs};
    };
  }
  for (BuiltCollector& built :
       buildCollectors(collectorEnv(config, std::move(process), collectPhase_), config, context)) {
    c->collectors.push_back({built.name, std::move(built.collector), nullptr});
  }

  Result<AuthData> auth = readAuthData(config.Varnholt.UserUUID, config.Varnholt.AgentToken,
                                       config.Varnholt.MachineID, &logger_);
  if (!auth) return Error::wrap("failed to read authentication data", auth.error());
  c->authData = std::make_shared<const AuthData>(std::move(*auth));

  logger_.info("Creating WebSocket sender");
  SenderOptions so = options_.sender;
  so.url = config.Varnholt.URL;
  so.timeout = config.Varnholt.Timeout;
  so.authRetryAttempts = static_cast<int>(config.Varnholt.AuthRetryAttempts);
  so.retryInterval = std::chrono::seconds(config.Cache.RetryIntervalSeconds);
  so.maxRetries = static_cast<int>(config.Cache.MaxRetryAttempts);
  so.maxUnansweredSeries = static_cast<std::size_t>(config.Cache.MaxSizeMB) * 1024;
  so.maxEnvelopeSeries = static_cast<std::size_t>(config.Cache.MaxEnvelopeSeries);
  so.maxEnvelopeBytes = static_cast<std::size_t>(config.Cache.MaxEnvelopeBytes);
  so.reconnectJitter = effectiveReconnectJitter(config);
  // Spread like the reconnections, and switched off with them.
  if (so.reconnectJitter > Duration::zero())
    so.retryPhase = jitterDelay(so.retryInterval, retryPhase_);
  so.random = options_.random;
  so.tls = {config.Varnholt.TLS.CAFile, config.Varnholt.TLS.CertFile, config.Varnholt.TLS.KeyFile,
            config.Varnholt.TLS.ServerName};
  so.proxy = proxySettingsFrom(config.Varnholt.ProxyURL, [](const char* name) {
    return std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing changes the environment
  });
  if (Result<GatewayUrl> url = parseGatewayUrl(so.url); url) {
    // Named by its address alone: the proxy URL may hold credentials.
    if (Result<ProxyEndpoint> proxy = proxyFor(*url, so.proxy); proxy && !proxy->direct()) {
      logger_.info("Connecting to the gateway through a proxy", {{"proxy", proxy->authority}});
    }
  }
  c->sender = std::make_unique<WebSocketSender>(
      std::move(so), logger_, c->cache.get(), c->authData, loop_,
      options_.dialer ? options_.dialer(loop_) : nullptr, &stats_);
  auto staticLabels = std::make_shared<Labels>();
  for (const auto& [name, value] : config.Labels) staticLabels->push_back(Label{name, value});
  for (Components::Unit& unit : c->collectors) {
    // The filesystem collector keeps its own bound; every other one uses its factory's.
    const int producer = c->sender->addProducer(unit.collector->capacity());
    unit.sink =
        std::make_unique<ForwardingSink>(*this, *c->sender, producer, c->authData, staticLabels);
    unit.collector->setSink(unit.sink.get());
  }
  if (!config.Web.ListenAddress.empty()) {
    for (Components::Unit& unit : c->collectors) unit.sink->recordInto(&latest_, unit.name);
    web::WebServerOptions wo;
    wo.listenAddress = config.Web.ListenAddress;
    wo.basicAuthUsers = config.Web.BasicAuthUsers;
    wo.certFile = config.Web.TLS.CertFile;
    wo.keyFile = config.Web.TLS.KeyFile;
    wo.clientCaFile = config.Web.TLS.ClientCAFile;
    web::WebContent content;
    content.metrics = [this] { return web::renderMetrics(latest_.snapshot()); };
    // On the loop, like the watchdog's check, so a wedged scheduler answers nothing at all.
    content.healthy = [this] {
      return makingProgress(collectorProgress(stats_, watched_), watchedSince_, kStuckTimeout,
                            std::chrono::steady_clock::now());
    };
    content.notReady = [this, interval = config.Send.Interval,
                        push = !config.Varnholt.URL.empty()] {
      web::ReadinessFacts facts;
      facts.collectedOnce = true;
      for (const CollectorProgress& p : collectorProgress(stats_, watched_)) {
        facts.collectedOnce = facts.collectedOnce && p.lastCompleted != decltype(p.lastCompleted){};
      }
      facts.pushConfigured = push;
      facts.lastConfirmedMs = stats_.lastSendSuccessMs.load();
      facts.nowMs = wallClockMs();
      facts.interval = interval;
      return web::readinessProblem(facts);
    };
    auto server = web::WebServer::create(loop_, std::move(wo), std::move(content), logger_);
    if (!server) return Error::wrap("failed to set up the web endpoint", server.error());
    c->web = std::move(*server);
  }
  return c;
}

bool AgentManager::startComponents(Components& c) {
  loop_.call([&] {
    if (c.cache) c.cache->start();
    statusCache_ = c.cache.get();
    statusInterval_ = c.interval;
    watched_.clear();
    for (Components::Unit& unit : c.collectors) {
      unit.collector->start();
      watched_.emplace_back(unit.name, c.interval);
    }
    watchedSince_ = std::chrono::steady_clock::now();
    if (c.web) {
      std::vector<std::string> names;
      for (const auto& [name, interval] : watched_) names.push_back(name);
      latest_.keepOnly(names);
      if (Error err = c.web->start()) {
        logger_.error("Web endpoint not started", {{"error", err}});
      } else {
        logger_.info("Web endpoint listening", {{"port", static_cast<long long>(c.web->port())}});
      }
    }
    c.running = true;
  });
  return c.sender->start(stopping_.get_token());
}

void AgentManager::stopComponents(Components& c) {
  if (!c.running) return;
  c.running = false;
  if (c.web) c.web->stop();
  for (Components::Unit& unit : c.collectors) unit.collector->stop();
  // On the loop, the collectors' stops are queued behind this; none hands a batch on after
  // the sender is gone, since the collectors go with it.
  for (Components::Unit& unit : c.collectors) unit.collector.reset();
  c.sender->stopNow();
  if (c.cache) c.cache->stop();
  if (statusCache_ == c.cache.get()) statusCache_ = nullptr;
}

Error AgentManager::startHotReload() {
  HotReloadOptions hotReload = options_.hotReload;
  hotReload.onOutcome = [this, told = options_.hotReload.onOutcome](bool applied) {
    stats_.configLastReloadSuccessful.store(applied);
    if (applied) stats_.configLastReloadSuccessMs.store(wallClockMs());
    if (told) told(applied);
  };
  auto manager = NewHotReloadManager(
      configPath_, logger_, [this](const Config& config) { return onConfigReload(config); },
      std::move(hotReload));
  if (!manager) return Error::wrap("failed to create hot reload manager", manager.error());
  hotReloadManager_ = std::move(*manager);
  hotReloadManager_->start();
  return {};
}

void AgentManager::notifyTick() {
  LifecycleNotifier& notifier = *options_.notifier;
  StatusFacts facts;
  facts.connected = stats_.connected.load();
  facts.confirmedLastInterval =
      confirmed_.add(std::chrono::steady_clock::now(), stats_.sentSeries.load(), statusInterval_);
  stats_.lastCycleSeries.store(facts.confirmedLastInterval);
  if (statusCache_ != nullptr) facts.cachedSeries = statusCache_->stats().series;
  notifier.status(notifyStatusLine(facts));
  if (notifier.watchdogPeriod()) {
    const std::vector<CollectorProgress> progress = collectorProgress(stats_, watched_);
    if (makingProgress(progress, watchedSince_, kStuckTimeout, std::chrono::steady_clock::now())) {
      notifier.watchdog();
    }
  }
  armNotifyTimer();
}

void AgentManager::armNotifyTimer() {
  notifyTimer_ = std::make_unique<boost::asio::steady_timer>(loop_.context(), notifyPeriod_);
  notifyTimer_->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) notifyTick();
  });
}

std::uint16_t AgentManager::webPort() {
  std::lock_guard lock(mu_);
  return loop_.call([&]() -> std::uint16_t {
    return components_ && components_->web ? components_->web->port() : 0;
  });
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
