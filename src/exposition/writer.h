// Writer for the Prometheus text exposition format: what the agent prints for a one-shot
// collection and what a /metrics page serves.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/metric_types.h"
#include "exposition/series.h"

namespace halvern::exposition {

// What is known of a metric name: its family (type and help), or nothing.
using FamilyLookup = std::function<std::optional<Family>(std::string_view name)>;

// The family a histogram's or summary's series belongs to: `name` without "_bucket" (histograms
// only), "_sum", "_count" or "_created", when `describe` gives that base name as a histogram or
// summary; else nothing.
std::optional<Family> compositeFamily(std::string_view name, const FamilyLookup& describe);

// Appends `series` to `out`, one line each: `name{label="value",...} value timestamp_ms` (no
// braces without labels, no timestamp when it has none). Series of one family are written
// together, families in the order of their first series, series of a family in their order.
// A series' family is its histogram's or summary's (see compositeFamily), else what `describe`
// says of its name, else its name alone. Before the first series of each family come
// "# HELP family text" when there is a help text (backslash and line feed escaped) and
// "# TYPE family type" with the family's type; a name nobody describes gets "counter" when it
// ends in "_total", else "gauge". Label values escape backslash, double quote and line feed;
// values read back exactly ("NaN", "+Inf", "-Inf", else the shortest decimal that parses to the
// same double). Fails, leaving `out` as it was, when a metric or label name cannot be written in
// the format, or a series has a label "__name__" or a label name twice. Series given twice are
// written twice: the caller keeps them apart.
Error writeExposition(std::string& out, std::span<const Series> series,
                      const FamilyLookup& describe = {});

// The agent's own series: the name is the value of the "__name__" label and the other labels
// follow in their order; each sample is one line with its timestamp. Fails as above, and on a
// series without a "__name__" label.
Error writeExposition(std::string& out, const MetricBatch& batch,
                      const FamilyLookup& describe = {});

}  // namespace halvern::exposition
