/*
 * Turns log entries into whole lines, either JSON objects or space-separated key=value text, and
 * hands each line to the logger's sink in one call. Values are formatted by their variant
 * alternative. Text values stay bare only when every character is in a small plain set or is a
 * well-formed multi-byte character. After writing, fatal and panic flush stdio and end the
 * process.
 */
#include "common/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace halvern {

// Matching is exact and case-sensitive: "Info" or "warning" returns false and leaves out
// untouched.
bool parseLogLevel(std::string_view text, LogLevel& out) {
  static constexpr std::pair<std::string_view, LogLevel> kLevels[] = {
      {"debug", LogLevel::Debug}, {"info", LogLevel::Info},   {"warn", LogLevel::Warn},
      {"error", LogLevel::Error}, {"fatal", LogLevel::Fatal}, {"panic", LogLevel::Panic}};
  for (const auto& [name, level] : kLevels) {
    if (name == text) {
      out = level;
      return true;
    }
  }
  return false;
}

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warning";
    case LogLevel::Error:
      return "error";
    case LogLevel::Fatal:
      return "fatal";
    case LogLevel::Panic:
      return "panic";
  }
  // Reached only for a value outside the six named levels.
  return "unknown";
}

void StderrSink::write(const LogEntry&, std::string_view line) {
  std::lock_guard lock(mu_);
  const char* p = line.data();
  std::size_t left = line.size();
  // A short write moves p forward by what was written and loops on the rest, and EINTR retries.
  // The mutex keeps pieces of two threads' lines from interleaving.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

namespace {

// Plain words stay bare; anything else (blanks, quotes, controls, bytes that are not UTF-8) is
// quoted by quoteText, so a line always splits into its fields.
bool needsQuoting(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      // A zero length sends the value to quoting; otherwise the whole multi-byte character is
      // skipped, so valid non-ASCII text stays bare.
      const std::size_t n = utf8SequenceLength(p, end);
      if (n == 0) return true;
      p += n;
      continue;
    }
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                       c == '+' || c == ':' || c == ',';
    if (!plain) return true;
    ++p;
  }
  // An empty string is written bare, so an empty message shows as "msg=" with nothing after it.
  return false;
}

void appendTextValue(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuotedText(out, s);
  } else {
    out.append(s);
  }
}

std::string numberText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", d);
}

void appendValue(std::string& out, const LogValue& v, LogFormat format) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (format == LogFormat::Json) {
            appendJsonString(out, x);
          } else {
            appendTextValue(out, x);
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          std::string t = numberText(x);
          // JSON has no literal for NaN or infinity, so in JSON these go out as the strings "NaN",
          // "+Inf" and "-Inf"; in text form they stay bare.
          if (format == LogFormat::Json && !std::isfinite(x)) {
            appendJsonString(out, t);
          } else {
            out += t;
          }
        } else {
          // The remaining alternatives, std::int64_t and std::uint64_t, are written in decimal.
          out += fmt::format("{}", x);
        }
      },
      v);
}

}  // namespace

std::string Logger::formatLine(const LogEntry& entry, LogFormat format) {
  std::string line;
  // This is only a capacity guess (128 bytes for the fixed parts, 24 per field); a longer line
  // simply grows.
  line.reserve(128 + entry.message.size() + entry.fields.size() * 24);
  std::string time = formatRfc3339(entry.time);
  if (format == LogFormat::Json) {
    line += "{\"time\":";
    appendJsonString(line, time);
    line += ",\"level\":";
    appendJsonString(line, levelName(entry.level));
    line += ",\"msg\":";
    appendJsonString(line, entry.message);
    for (const auto& f : entry.fields) {
      line += ',';
      appendJsonString(line, f.key);
      line += ':';
      appendValue(line, f.value, format);
    }
    line += "}\n";
  } else {
    line += "time=";
    // The time goes through appendQuotedText directly rather than appendTextValue, so it is quoted
    // whatever its characters.
    appendQuotedText(line, time);
    line += " level=";
    line += levelName(entry.level);
    line += " msg=";
    appendTextValue(line, entry.message);
    for (const auto& f : entry.fields) {
      line += ' ';
      line += f.key;
      line += '=';
      appendValue(line, f.value, format);
    }
    line += '\n';
  }
  return line;
}

void Logger::logFields(LogLevel level, std::string_view msg, std::span<const LogField> fields) {
  if (!enabled(level)) return;
  // The entry only views msg and fields; it is valid just for this call, and the sink receives it
  // before they go out of scope.
  LogEntry entry{std::chrono::system_clock::now(), level, msg, fields};
  sink_->write(entry, formatLine(entry, format()));
}

void Logger::announce(std::string_view msg, std::initializer_list<LogField> fields) {
  LogEntry entry{std::chrono::system_clock::now(), LogLevel::Info, msg,
                 std::span<const LogField>(fields.begin(), fields.size())};
  sink_->write(entry, formatLine(entry, format()));
}

void Logger::fatal(std::string_view msg, std::initializer_list<LogField> fields) {
  log(LogLevel::Fatal, msg, fields);
  // _Exit runs no atexit handlers and flushes no stdio buffers, so every stream is flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

void Logger::panic(std::string_view msg, std::initializer_list<LogField> fields) {
  log(LogLevel::Panic, msg, fields);
  std::fflush(nullptr);
  // abort raises SIGABRT instead of exiting with status 1.
  std::abort();
}

}  // namespace halvern
