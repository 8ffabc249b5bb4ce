// The lines the gateway prints per batch: a summary, or every series as one JSON line.
#pragma once

#include <cstdint>
#include <string>

#include "common/metric_types.h"
#include "decoder/envelope_decoder.h"

namespace halvern::gateway {

// "batch connection=N series=N compressed_bytes=N metrics=a,b,c\n", metric names sorted.
std::string summaryLine(std::uint64_t connection, const wire::DecodedEnvelope& envelope);
// {"labels":{...},"samples":[{"value":v,"timestamp":t}]} and a newline, per series.
std::string seriesJsonLines(const MetricBatch& series);

}  // namespace halvern::gateway
