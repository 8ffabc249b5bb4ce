#include "agent/once.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "agent/agent_manager.h"
#include "collector/metric_catalog.h"
#include "collector/registry.h"
#include "config/auth.h"
#include "config/check.h"
#include "exposition/writer.h"

namespace halvern {
namespace {

// Gathers the batches of every collector into one, in the order they come.
class GatheringSink final : public BatchSink {
 public:
  bool offer(MetricBatch& batch) override {
    for (TimeSeries& series : batch) all.push_back(std::move(series));
    batch.clear();
    return true;
  }
  MetricBatch all;
};

// The identity labels, when both files can be read; one warning otherwise.
std::vector<Label> identityLabels(const Config& config, Logger& logger) {
  Result<std::string> user = readAuthField(config.Varnholt.UserUUID, "user_uuid", nullptr);
  Result<std::string> machine =
      user ? readAuthField(config.Varnholt.MachineID, "machine_id", nullptr) : user;
  if (!machine) {
    logger.warn("Printing the series without identity labels", {{"error", machine.error()}});
    return {};
  }
  return {Label{"user_uuid", std::move(*user)}, Label{"machine_id", std::move(*machine)}};
}

}  // namespace

Result<MetricBatch> collectOnce(const std::string& configPath, Logger& logger,
                                const std::string& version, const OnceOptions& options) {
  KeyFindings findings;
  Result<Config> config = loadConfig(configPath, {}, &findings);
  if (config) setupLogging(logger, config->Log.Level, config->Log.Format);
  logKeyFindings(logger, findings);
  if (!config) return Error::wrap("failed to load configuration", config.error());

  // As the manager builds them, without a scheduler: each collection runs on this thread, the
  // filesystem collector's waiting for its measurements (at most the stuck timeout per mount).
  CollectorEnv process;
  process.logger = &logger;
  process.hostname = options.hostname;
  process.procRoot = options.procRoot;
  process.sysRoot = options.sysRoot;
  process.rootPath = options.rootPath;
  process.clock = options.clock;
  AgentStats collections;  // each collector's duration and outcome, for the status collector
  process.stats = &collections;
  const CollectorContext context{version, nullptr, {}, &collections};
  GatheringSink sink;
  for (BuiltCollector& built :
       buildCollectors(collectorEnv(*config, std::move(process)), *config, context)) {
    built.collector->setSink(&sink);
    built.collector->source().onStart();
    built.collector->collectAndSend();
  }

  std::vector<Label> added;
  for (const auto& [name, value] : config->Labels) added.push_back(Label{name, value});
  for (Label& label : identityLabels(*config, logger)) added.push_back(std::move(label));
  if (!added.empty()) {
    for (TimeSeries& series : sink.all) {
      series.labels.insert(series.labels.end(), added.begin(), added.end());
    }
  }
  return std::move(sink.all);
}

int runOnce(const std::string& configPath, Logger& logger, const std::string& version,
            std::FILE* out) {
  Result<MetricBatch> batch = collectOnce(configPath, logger, version);
  if (!batch) logger.fatal("Failed to start agent manager", {{"error", batch.error()}});
  std::string text;
  if (Error err = exposition::writeExposition(text, *batch, describeMetric)) {
    logger.error("Failed to print the series", {{"error", err}});
    return 1;
  }
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    logger.error("Failed to print the series",
                 {{"error", Error::fromErrno(errno, "write", "standard output")}});
    return 1;
  }
  return 0;
}

}  // namespace halvern
