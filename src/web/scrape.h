// What the scrape and health endpoints answer, apart from the transport: the exposition text of
// the collectors' last batches, its gzip form, and the readiness rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/metric_types.h"
#include "common/result.h"

namespace halvern::web {

// The batch in the text exposition format, one TYPE line per name. Samples carry no timestamp:
// a scraper stamps them with the scrape's time, as it does for every exporter. Fails when a
// series cannot be written in the format (a bad name, no "__name__").
Result<std::string> renderMetrics(const MetricBatch& batch);

// Whether an Accept-Encoding value admits gzip ("gzip", "gzip;q=0.5", "*"; not "gzip;q=0").
bool acceptsGzip(std::string_view acceptEncoding);

// `data` compressed as one gzip member.
Result<std::string> gzipCompress(std::string_view data);

// What readiness looks at.
struct ReadinessFacts {
  bool collectedOnce = false;        // every enabled collector completed a collection
  bool pushConfigured = false;       // a gateway is configured
  std::int64_t lastConfirmedMs = 0;  // wall clock of the last confirmed send; 0: none yet
  std::int64_t nowMs = 0;
  Duration interval{};
};

// Empty when ready; otherwise a one-line reason.
std::string readinessProblem(const ReadinessFacts& facts);

}  // namespace halvern::web
