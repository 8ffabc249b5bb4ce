// The protobuf WriteRequest writer in its two passes, for callers that need the size before they
// commit to writing (the envelope encoder refuses oversized requests without allocating them).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/metric_types.h"

namespace halvern::wire {

// Pass one: stores the body length of every series, in order, in `seriesSizes` (cleared first)
// and returns the length of the whole WriteRequest.
std::uint64_t measureWriteRequest(std::span<const std::span<const TimeSeries>> parts,
                                  std::vector<std::uint64_t>& seriesSizes);

// Pass two: writes the WriteRequest measured by measureWriteRequest to `out`, which must have
// room for exactly the measured length. Returns one past the last byte written.
char* writeWriteRequest(char* out, std::span<const std::span<const TimeSeries>> parts,
                        const std::vector<std::uint64_t>& seriesSizes);

}  // namespace halvern::wire
