// A wall-clock instant together with the UTC offset of the zone it was read in, and its RFC 3339
// text. The cache stamps batches with it and keeps the offset, so a batch loaded from the file is
// written back with the same text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvern {

struct ZonedTime {
  std::int64_t unixSeconds = 0;
  std::int32_t nanos = 0;          // 0 to 999,999,999
  std::int32_t offsetSeconds = 0;  // east of UTC
  bool operator==(const ZonedTime&) const = default;
};

// Where the cache takes the time of an addition from; tests pass a fixed one.
using ZonedClock = std::function<ZonedTime()>;

// `t` in the zone that is `offsetSeconds` east of UTC.
ZonedTime makeZonedTime(std::chrono::system_clock::time_point t, std::int32_t offsetSeconds);
// The system clock in the process's local time zone.
ZonedTime localNow();

// Appends "2024-05-01T10:20:30.5+02:00": the local date and time, a fraction of at most nine
// digits without trailing zeros (none for whole seconds), then the offset or "Z". False, with
// nothing appended, when the year lies outside 0000 to 9999 and cannot be written in this form.
bool appendRfc3339(std::string& out, const ZonedTime& t);

// The inverse of appendRfc3339; accepts any number of fraction digits (nanoseconds kept) and
// lower-case "t" and "z". std::nullopt for anything that is not a valid date and time.
std::optional<ZonedTime> parseRfc3339(std::string_view text);

}  // namespace halvern
