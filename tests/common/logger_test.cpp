#include <gtest/gtest.h>

#include <thread>

#include "common/bounded_queue.h"
#include "common/file_util.h"
#include "common/logger.h"
#include "support/capturing_sink.h"

namespace halvern {
namespace {

LogEntry entryAt(std::string_view msg, std::span<const LogField> fields, LogLevel level) {
  // 2026-12-16T08:00:00Z
  return LogEntry{std::chrono::system_clock::time_point(std::chrono::seconds(1797408000)), level,
                  msg, fields};
}

TEST(LoggerTest, TextAndJsonForms) {
  setenv("TZ", "UTC", 1);
  tzset();
  const LogField fields[] = {{"version", "v0.17.1"},
                             {"error", Error::make("open x: no \"such\" file")},
                             {"count", 3},
                             {"ok", true},
                             {"value", Secret("hunter2")},
                             {"next_attempt_in", Duration(std::chrono::seconds(60))}};
  auto e = entryAt("Starting Halvern Metric Agent", fields, LogLevel::Info);
  EXPECT_EQ(Logger::formatLine(e, LogFormat::Text),
            "time=\"2026-12-16T08:00:00Z\" level=info msg=\"Starting Halvern Metric Agent\" "
            "version=v0.17.1 error=\"open x: no \\\"such\\\" file\" count=3 ok=true "
            "value=\"[MASKED]\" next_attempt_in=1m0s\n");
  EXPECT_EQ(Logger::formatLine(e, LogFormat::Json),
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
  LogLevel level{};
  EXPECT_TRUE(parseLogLevel("warn", level));
  EXPECT_EQ(level, LogLevel::Warn);
  EXPECT_FALSE(parseLogLevel("warning", level));
  EXPECT_FALSE(parseLogLevel("INFO", level));
}

TEST(LoggerDeathTest, FatalExitsWithStatusOne) {
  test::CapturingSink sink;
  Logger log(sink);
  EXPECT_EXIT(log.fatal("Failed to start agent manager"), testing::ExitedWithCode(1), "");
}

TEST(BoundedQueueTest, OfferNeverBlocksAndPopStops) {
  BoundedQueue<int> q(2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(q.tryPush(a));
  EXPECT_TRUE(q.tryPush(b));
  EXPECT_FALSE(q.tryPush(c));  // full: refused, not blocked
  EXPECT_EQ(c, 3);
  std::stop_source stop;
  EXPECT_EQ(q.pop(stop.get_token()), 1);
  EXPECT_EQ(q.pop(stop.get_token()), 2);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_EQ(q.pop(stop.get_token()), std::nullopt);
  q.tryPush(c);
  q.close();
  EXPECT_EQ(q.pop(std::stop_token()), 3);  // a closed queue still drains
  EXPECT_EQ(q.pop(std::stop_token()), std::nullopt);
}

TEST(FileUtilTest, TrimAndRead) {
  EXPECT_EQ(trimSpace("  abc \n"), "abc");
  EXPECT_EQ(trimSpace("\t\r\n "), "");
  EXPECT_EQ(trimSpace("\xC2\xA0x y\xE2\x80\x83"), "x y");
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a//", "b"), "/a/b");
  std::string buf;
  Error err = readFileInto("/nonexistent/file", buf);
  EXPECT_EQ(err.text(), "open /nonexistent/file: no such file or directory");
  EXPECT_FALSE(readFileInto("/proc/self/stat", buf, 10));
  EXPECT_EQ(buf.size(), 10u);
  EXPECT_TRUE(readFileInto("/", buf));
}

}  // namespace
}  // namespace halvern
