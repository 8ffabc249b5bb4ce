// Keeps a flood of identical entries out of the log: during an outage the same error comes every
// few seconds for hours, and one line per window says as much.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/duration.h"
#include "common/logger.h"

namespace halvern {

// An entry (level, message and every field's key and value) is written at once the first time;
// the same entry again within `window` of the last written one is only counted, and the next one
// written after the window carries the field "repeated" with how many were held back since.
// Remembers at most `maxKeys` distinct entries; the one seen longest ago is forgotten first (and
// is written at once when it comes back). Safe to call from any thread.
//
// With `Scope::Total`, every entry counts as the same one: at most one entry per window is
// written whatever its message, and it carries in "repeated" every entry held back since the
// last one written. For the many different entries of one episode (an outage, say).
class RepeatFilter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kDefaultMaxKeys = 256;
  enum class Scope { PerEntry, Total };

  // `clock` empty: the steady clock.
  RepeatFilter(Logger& log, Duration window, Clock clock = {},
               std::size_t maxKeys = kDefaultMaxKeys, Scope scope = Scope::PerEntry);

  // Each returns whether the entry was written.
  bool error(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    return log(LogLevel::Error, msg, fields);
  }
  bool warn(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    return log(LogLevel::Warn, msg, fields);
  }
  bool log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields) {
    return logWithDetail(level, msg, fields, {});
  }
  // As log(), but the `detail` fields (an error text that differs every time, say) are written
  // with the entry and play no part in which entries are the same: the entry written after the
  // window carries the detail of its own occurrence.
  bool logWithDetail(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields,
                     std::initializer_list<LogField> detail);

  // A count of something with its entry (the batches evicted by one addition, say): an entry is
  // the same as another whatever its counts, and the next one written carries, under each count's
  // key, its own count plus those of the entries held back since the last one written.
  struct Count {
    std::string_view key;  // a string literal
    std::uint64_t value;
  };
  void logCounted(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields,
                  std::initializer_list<Count> counts);

  Logger& logger() { return log_; }

 private:
  struct Seen {
    std::string key;
    std::chrono::steady_clock::time_point lastWritten;
    std::uint64_t suppressed = 0;
    std::vector<std::uint64_t> heldCounts;  // sums of the counts held back, in key order
  };

  // Whether the entry of `key` is written now; if so, `repeated` and `held` receive what was held
  // back since the last one written (`held` sized to `counts`).
  bool admit(std::string key, std::initializer_list<Count> counts, std::uint64_t& repeated,
             std::vector<std::uint64_t>& held);

  Logger& log_;
  const Duration window_;
  const Clock clock_;
  const std::size_t maxKeys_;
  const Scope scope_;
  std::mutex mu_;
  std::list<Seen> recent_;  // most recently seen first
  std::unordered_map<std::string_view, std::list<Seen>::iterator> index_;  // keys live in recent_
};

}  // namespace halvern
