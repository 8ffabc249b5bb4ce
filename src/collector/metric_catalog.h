// What the text exposition says about each series the agent sends: its type and help, as the
// node exporter types the same series. The built-in series are described in one table (by their
// node naming stem, their halvern stem, or a family's stem prefix); a textfile's own TYPE and
// HELP lines are remembered as the textfile collector reads them.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "exposition/parser.h"
#include "exposition/series.h"
#include "exposition/writer.h"

namespace halvern {

// The family of the series named `name` as the agent writes it, in either naming: "node_" +
// stem, metrics_prefix + stem (whatever the prefix), "process_..." or a textfile's own name; or
// nothing when no one describes it. A textfile's declaration takes precedence over the table.
std::optional<exposition::Family> describeMetric(std::string_view name);

// Remembers what one textfile declared, and for each of its series that no declaration covers
// (neither its name nor, for a histogram's or summary's _bucket, _sum and _count, its base name)
// an untyped family "Metric read from <file>", as the node exporter types such series.
// Process-wide, at most 10000 names; a later declaration of a name replaces an earlier one. Safe
// on any thread.
void rememberTextfile(const exposition::Exposition& parsed, std::string_view file);

}  // namespace halvern
