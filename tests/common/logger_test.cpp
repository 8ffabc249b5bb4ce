/*
 * Checks Logger: the text and JSON lines built by formatLine, level filtering, how fatal and panic
 * entries behave, and that any bytes in messages and fields still give one whole line. The text
 * form is key=value pairs, quoted only where needed. The JSON form is one object per line.
 */
#include "common/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "support/capturing_sink.h"

namespace halvern {
namespace {

// The fixed time makes the formatted time field predictable.
LogEntry entryAt(std::string_view msg, std::span<const LogField> fields, LogLevel level) {
  // 2026-12-16T08:00:00Z
  return LogEntry{std::chrono::system_clock::time_point(std::chrono::seconds(1797408000)), level,
                  msg, fields};
}

TEST(LoggerTest, TextAndJsonForms) {
  // TZ is set to UTC so the time prints with a Z suffix whatever the host's zone.
  setenv("TZ", "UTC", 1);
  tzset();
  const LogField fields[] = {{"version", "v0.17.1"},
                             {"error", Error::make("open x: no \"such\" file")},
                             {"count", 3},
                             {"ok", true},
                             {"value", Secret("hunter2")},
                             {"next_attempt_in", Duration(std::chrono::seconds(60))}};
  auto e = entryAt("Starting Halvern Metric Agent", fields, LogLevel::Info);
  // Plain values are written bare, and values with spaces or quotes are quoted with the quotes
  // escaped. A Secret prints as [MASKED] and a Duration in its 1m0s text form.
  EXPECT_EQ(Logger::formatLine(e, LogFormat::Text),
            "time=\"2026-12-16T08:00:00Z\" level=info msg=\"Starting Halvern Metric Agent\" "
            "version=v0.17.1 error=\"open x: no \\\"such\\\" file\" count=3 ok=true "
            "value=\"[MASKED]\" next_attempt_in=1m0s\n");
  EXPECT_EQ(
      Logger::formatLine(e, LogFormat::Json),
      "{\"time\":\"2026-12-16T08:00:00Z\",\"level\":\"info\",\"msg\":\"Starting Halvern "
      "Metric Agent\",\"version\":\"v0.17.1\",\"error\":\"open x: no \\\"such\\\" "
      "file\",\"count\":3,\"ok\":true,\"value\":\"[MASKED]\",\"next_attempt_in\":\"1m0s\"}\n");
}

TEST(LoggerTest, LevelFilters) {
  test::CapturingSink sink;
  Logger log(sink);
  log.debug("hidden");
  log.info("shown");
  log.setLevel(LogLevel::Error);
  log.warn("hidden too");
  log.error("also shown");
  auto entries = sink.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "shown");
  EXPECT_EQ(entries[1].message, "also shown");
  // Only the exact lower-case level names parse.
  LogLevel level{};
  EXPECT_TRUE(parseLogLevel("warn", level));
  EXPECT_EQ(level, LogLevel::Warn);
  EXPECT_FALSE(parseLogLevel("warning", level));
  EXPECT_FALSE(parseLogLevel("INFO", level));
}

// EXPECT_EXIT runs fatal in a child process, since fatal ends the process with status 1.
TEST(LoggerDeathTest, FatalExitsWithStatusOne) {
  test::CapturingSink sink;
  Logger log(sink);
  EXPECT_EXIT(log.fatal("Failed to start agent manager"), testing::ExitedWithCode(1), "");
}

TEST(LoggerTest, FatalAndPanicAreWrittenAtEveryLevel) {
  // Whatever level is set, even Panic, entries at Fatal and Panic are still written. Logging at
  // Fatal through log() does not exit, since the Panic entry after it is also written.
  for (LogLevel level : {LogLevel::Debug, LogLevel::Error, LogLevel::Fatal, LogLevel::Panic}) {
    SCOPED_TRACE(levelName(level));
    test::CapturingSink sink;
    Logger log(sink);
    log.setLevel(level);
    EXPECT_TRUE(log.enabled(LogLevel::Fatal));
    EXPECT_TRUE(log.enabled(LogLevel::Panic));
    log.log(LogLevel::Fatal, "Failed to start agent manager", {{"error", "boom"}});
    log.log(LogLevel::Panic, "Impossible");
    ASSERT_EQ(sink.entries().size(), 2u);
    EXPECT_EQ(sink.entries()[0].field("error"), "boom");
  }
}

TEST(LoggerDeathTest, FatalAtPanicLevelStillSaysWhy) {
  // The stderr sink lets the death test match the printed line, showing that the fatal message is
  // written even at Panic level.
  StderrSink sink;
  Logger log(sink);
  log.setLevel(LogLevel::Panic);
  EXPECT_EXIT(
      log.fatal("Failed to start agent manager", {{"error", "failed to load configuration"}}),
      testing::ExitedWithCode(1),
      "level=fatal msg=\"Failed to start agent manager\" error=\"failed to load configuration\"");
}

TEST(LoggerTest, LinesStayWholeWhateverTheBytes) {
  // JSON replaces invalid UTF-8 with U+FFFD so the line still parses. Text escapes those bytes as
  // lower-case \x sequences and the newline as \n, so the line holds exactly one newline, at its
  // end.
  const std::string badPath = "/mnt/caf\xE9 \"x\"\n";  // Latin-1, not UTF-8
  const LogField fields[] = {{"mountpoint", badPath}, {"config_path", "/etc/\xFF"}};
  const auto e = entryAt("Failed to read \xC3", fields, LogLevel::Error);

  const std::string json = Logger::formatLine(e, LogFormat::Json);
  ASSERT_EQ(json.back(), '\n');
  // With exceptions off, a bad line yields a non-object instead of throwing, so the assertion
  // below fails and shows the line.
  const auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(parsed.is_object()) << json;
  EXPECT_EQ(parsed["msg"], "Failed to read \uFFFD");
  EXPECT_EQ(parsed["mountpoint"], "/mnt/caf\uFFFD \"x\"\n");
  EXPECT_EQ(parsed["config_path"], "/etc/\uFFFD");

  // The text form quotes such values with escapes, so a line still splits into its fields.
  const std::string text = Logger::formatLine(e, LogFormat::Text);
  EXPECT_NE(text.find(R"( msg="Failed to read \xc3" mountpoint="/mnt/caf\xe9 \"x\"\n" )"
                      R"(config_path="/etc/\xff")"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
}  // namespace halvern
