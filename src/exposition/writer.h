// Writer for the Prometheus text exposition format: what the agent prints for a one-shot
// collection and what a /metrics page serves.
#pragma once

#include <span>
#include <string>

#include "common/error.h"
#include "common/metric_types.h"
#include "exposition/series.h"

namespace halvern::exposition {

// Appends `series` to `out`, one line each: `name{label="value",...} value timestamp_ms` (no
// braces without labels, no timestamp when it has none). Series of one name are written
// together, names in the order of their first series, series of a name in their order; before
// the first of each name comes "# TYPE name counter" when the name ends in "_total", else
// "# TYPE name gauge". Label values escape backslash, double quote and line feed; values read
// back exactly ("NaN", "+Inf", "-Inf", else the shortest decimal that parses to the same
// double). Fails, leaving `out` as it was, when a metric or label name cannot be written in the
// format, or a series has a label "__name__" or a label name twice. Series given twice are
// written twice: the caller keeps them apart.
Error writeExposition(std::string& out, std::span<const Series> series);

// The agent's own series: the name is the value of the "__name__" label and the other labels
// follow in their order; each sample is one line with its timestamp. Fails as above, and on a
// series without a "__name__" label.
Error writeExposition(std::string& out, const MetricBatch& batch);

}  // namespace halvern::exposition
