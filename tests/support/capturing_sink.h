// A log sink that keeps every entry, so tests can assert exact messages and fields.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/logger.h"

namespace halvern::test {

struct CapturedEntry {
  LogLevel level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // values as printed in text form
  std::string line;
  std::chrono::steady_clock::time_point at;  // when it was written

  // The printed value of a field, or std::nullopt.
  std::optional<std::string> field(const std::string& key) const;
};

class CapturingSink : public LogSink {
 public:
  void write(const LogEntry& entry, std::string_view line) override;

  std::vector<CapturedEntry> entries() const;
  std::vector<CapturedEntry> withMessage(const std::string& message) const;
  std::size_t count(const std::string& message) const;
  bool contains(const std::string& message) const { return count(message) > 0; }
  // All formatted lines joined.
  std::string text() const;
  void clear();

  // Waits until `n` entries with `message` have been written; false on timeout.
  bool waitFor(const std::string& message, std::size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<CapturedEntry> entries_;
};

// A logger at debug level writing into a capturing sink.
struct TestLog {
  CapturingSink sink;
  Logger logger{sink};
  TestLog() { logger.setLevel(LogLevel::Debug); }
};

}  // namespace halvern::test
