// The process-wide structured logger: levels, named fields, a text ("fmt") and a JSON form, and
// a sink that receives every entry whole, so lines from many threads never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/duration.h"
#include "common/error.h"
#include "common/secret.h"
#include "common/text.h"

namespace halvern {

enum class LogLevel { Debug = 0, Info, Warn, Error, Fatal, Panic };
enum class LogFormat { Text = 0, Json };

// "debug", "info", "warn", "error", "fatal", "panic" -> level; false when unknown.
bool parseLogLevel(std::string_view text, LogLevel& out);
std::string_view levelName(LogLevel level);

using LogValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct LogField {
  std::string_view key;  // field keys are string literals
  LogValue value;

  LogField(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  LogField(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  LogField(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  LogField(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  LogField(std::string_view k, const Secret&) : key(k), value(std::string(kMasked)) {}
  LogField(std::string_view k, Duration d) : key(k), value(formatDuration(d)) {}
  LogField(std::string_view k, bool b) : key(k), value(b) {}
  LogField(std::string_view k, double d) : key(k), value(d) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) LogField(std::string_view k, I v) : key(k) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
};

struct LogEntry {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string_view message;
  std::span<const LogField> fields;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Receives one entry and its formatted line (ending in a line feed). Called from any thread.
  virtual void write(const LogEntry& entry, std::string_view line) = 0;
};

// Writes each line to standard error with a single write call.
class StderrSink : public LogSink {
 public:
  void write(const LogEntry& entry, std::string_view line) override;

 private:
  std::mutex mu_;
};

class Logger {
 public:
  explicit Logger(LogSink& sink) : sink_(&sink) {}

  void setLevel(LogLevel level) { level_.store(static_cast<int>(level)); }
  LogLevel level() const { return static_cast<LogLevel>(level_.load()); }
  void setFormat(LogFormat format) { format_.store(static_cast<int>(format)); }
  LogFormat format() const { return static_cast<LogFormat>(format_.load()); }
  // Fatal and panic entries are written at every level: they end the process, and the reason
  // must never be filtered away.
  bool enabled(LogLevel level) const {
    return level >= LogLevel::Fatal || static_cast<int>(level) >= level_.load();
  }

  void log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields = {}) {
    logFields(level, msg, std::span<const LogField>(fields.begin(), fields.size()));
  }
  // The same with fields gathered at run time (a wrapper that adds a field of its own).
  void logFields(LogLevel level, std::string_view msg, std::span<const LogField> fields);
  void debug(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    if (enabled(LogLevel::Debug)) log(LogLevel::Debug, msg, fields);
  }
  void info(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    log(LogLevel::Info, msg, fields);
  }
  void warn(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    log(LogLevel::Warn, msg, fields);
  }
  void error(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    log(LogLevel::Error, msg, fields);
  }
  // An info entry written at every level, like a fatal one: the start announcement names the
  // version, which must be in the log whatever level the configuration chose.
  void announce(std::string_view msg, std::initializer_list<LogField> fields = {});
  // Writes the entry, then ends the process with status 1 at once (no shutdown sequence).
  [[noreturn]] void fatal(std::string_view msg, std::initializer_list<LogField> fields = {});
  // Writes the entry, then aborts.
  [[noreturn]] void panic(std::string_view msg, std::initializer_list<LogField> fields = {});

  // Formats one entry as a line in the given form (exposed for tests and benchmarks).
  static std::string formatLine(const LogEntry& entry, LogFormat format);

 private:
  LogSink* sink_;
  std::atomic<int> level_{static_cast<int>(LogLevel::Info)};
  std::atomic<int> format_{static_cast<int>(LogFormat::Text)};
};

}  // namespace halvern
