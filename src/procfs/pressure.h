// Parser for the pressure stall files /proc/pressure/{cpu,io,memory}.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace halvern::procfs {

// The cumulative stall times of one resource, in microseconds.
struct Pressure {
  std::uint64_t someTotalUs = 0;  // time in which at least one task waited for the resource
  // Time in which every non-idle task waited at once. Absent from the cpu file of older kernels;
  // newer ones write a line of zeros there, since the whole system cannot stall on CPU.
  std::optional<std::uint64_t> fullTotalUs;
};

// Parses one pressure file: lines of the form "some avg10=0.00 avg60=0.00 avg300=0.00
// total=123" and "full ...". Each field after the kind is "key=value"; avg10, avg60 and avg300
// must be numbers and total an unsigned integer, other keys are skipped. Lines of another kind
// are skipped too, so that a kernel may add some. Fails on a malformed field, a missing total,
// a repeated kind, a text without a "some" line, or a line longer than kMaxLineBytes.
Result<Pressure> parsePressure(std::string_view text);

}  // namespace halvern::procfs
