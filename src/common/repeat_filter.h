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

#include "common/duration.h"
#include "common/logger.h"

namespace halvern {

// An entry (level, message and every field's key and value) is written at once the first time;
// the same entry again within `window` of the last written one is only counted, and the next one
// written after the window carries the field "repeated" with how many were held back since.
// Remembers at most `maxKeys` distinct entries; the one seen longest ago is forgotten first (and
// is written at once when it comes back). Safe to call from any thread.
class RepeatFilter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kDefaultMaxKeys = 256;

  // `clock` empty: the steady clock.
  RepeatFilter(Logger& log, Duration window, Clock clock = {},
               std::size_t maxKeys = kDefaultMaxKeys);

  void error(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    log(LogLevel::Error, msg, fields);
  }
  void warn(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    log(LogLevel::Warn, msg, fields);
  }
  void log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields);

  Logger& logger() { return log_; }

 private:
  struct Seen {
    std::string key;
    std::chrono::steady_clock::time_point lastWritten;
    std::uint64_t suppressed = 0;
  };

  Logger& log_;
  const Duration window_;
  const Clock clock_;
  const std::size_t maxKeys_;
  std::mutex mu_;
  std::list<Seen> recent_;  // most recently seen first
  std::unordered_map<std::string_view, std::list<Seen>::iterator> index_;  // keys live in recent_
};

}  // namespace halvern
