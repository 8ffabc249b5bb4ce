// The one-shot run (-once): every enabled collector collects once, at once (the filesystem
// collector too), and the series are printed in the Prometheus text format, as the agent would
// send them. Nothing is dialled, no cache is built, no file is written, no scheduler runs.
#pragma once

#include <cstdio>
#include <string>

#include "collector/series_builder.h"
#include "common/logger.h"
#include "common/metric_types.h"
#include "common/result.h"

namespace halvern {

// What tests inject; the defaults are the production values.
struct OnceOptions {
  // Empty: the configuration's host.proc_path, host.sys_path, host.root_path and instance.
  std::string procRoot;
  std::string sysRoot;
  std::string rootPath;
  std::string hostname;
  WallClock clock;  // empty: the system clock
};

// Loads the configuration as a start does (log settings applied, unknown keys warned about),
// runs one collection of every enabled collector, in the order they start, and labels the
// series as forwarding does: the static labels, then `user_uuid` and `machine_id` when both
// files can be read (else one warning, and the series go without them). Fails only when the
// configuration cannot be loaded: "failed to load configuration: ...".
Result<MetricBatch> collectOnce(const std::string& configPath, Logger& logger,
                                const std::string& version, const OnceOptions& options = {});

// The whole run for main: collects and writes the text to `out`. A configuration that cannot be
// loaded ends the process with the fatal start entry; returns 0 once the text is written, 1
// (after an error entry) when it cannot be.
int runOnce(const std::string& configPath, Logger& logger, const std::string& version,
            std::FILE* out);

}  // namespace halvern
