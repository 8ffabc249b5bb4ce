/*
 * Checks the timex collector, which reads the kernel clock discipline through an injected
 * adjtimex-like function and turns the filled struct timex into series. The first test checks unit
 * conversion under node naming for three state and status combinations. The second checks three
 * things: a refused call is logged as an error and gives no batch, and a collector whose call is
 * refused at creation is not started.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "collector/timex_collector.h"
#include "flat_series.h"
#include "series_matchers.h"

namespace halvern {
namespace {

using test::FlatSeries;
using test::TestLog;

// A clock disciplined by a PPS source, as adjtimex would fill it in.
struct timex disciplined() {
  struct timex tx {};
  tx.offset = -2500;
  tx.freq = -1234567;  // about -18.84 ppm
  tx.maxerror = 16500;
  tx.esterror = 250;
  tx.status = STA_PLL | STA_PPSFREQ;
  tx.constant = 7;
  tx.tick = 10000;
  tx.ppsfreq = 655360;  // 10 ppm
  tx.jitter = 300;
  tx.shift = 4;
  tx.stabil = 65536;  // 1 ppm
  tx.jitcnt = 1;
  tx.calcnt = 412;
  tx.errcnt = 2;
  tx.stbcnt = 3;
  tx.tai = 37;
  return tx;
}

TEST(TimexCollector, FiguresInNodeExporterUnits) {
  struct Case {
    const char* name;
    int state;
    int extraStatus;
    FlatSeries want;
  };
  // The frequency ratio is 1 plus freq over 1e6·65536, so freq -1234567 gives about 1 -
  // 0.00001884; maxerror and esterror are microseconds, so 16500 becomes 0.0165 s. Only sync,
  // offset, status and jitter vary between cases, because STA_NANO changes the unit of offset and
  // jitter alone.
  auto figures = [](double sync, double offset, double status, double jitter) {
    return FlatSeries{
        {"node_timex_sync_status", sync},
        {"node_timex_offset_seconds", offset},
        {"node_timex_frequency_adjustment_ratio", 1 + -1234567 / (1e6 * 65536.0)},
        {"node_timex_maxerror_seconds", 0.0165},
        {"node_timex_estimated_error_seconds", 0.00025},
        {"node_timex_status", status},
        {"node_timex_loop_time_constant", 7},
        {"node_timex_tick_seconds", 0.01},
        {"node_timex_pps_frequency_hertz", 655360 / (1e6 * 65536.0)},
        {"node_timex_pps_jitter_seconds", jitter},
        {"node_timex_pps_shift_seconds", 4},
        {"node_timex_pps_stability_hertz", 65536 / (1e6 * 65536.0)},
        {"node_timex_pps_jitter_total", 1},
        {"node_timex_pps_calibration_total", 412},
        {"node_timex_pps_error_total", 2},
        {"node_timex_pps_stability_exceeded_total", 3},
        {"node_timex_tai_offset_seconds", 37},
    };
  };
  // TIME_INS still counts as synchronised (sync 1) while TIME_ERROR gives 0; with STA_NANO the
  // same -2500 reads as -2.5 µs instead of -2.5 ms.
  const Case cases[] = {
      {"synchronised, microseconds", TIME_OK, 0,
       figures(1, -2500 / 1e6, STA_PLL | STA_PPSFREQ, 300 / 1e6)},
      {"STA_NANO: offset and jitter in nanoseconds", TIME_INS, STA_NANO,
       figures(1, -2500 / 1e9, STA_PLL | STA_PPSFREQ | STA_NANO, 300 / 1e9)},
      {"TIME_ERROR: not synchronised", TIME_ERROR, 0,
       figures(0, -2500 / 1e6, STA_PLL | STA_PPSFREQ, 300 / 1e6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    CollectorEnv env = test::testEnv(log);
    env.naming = MetricsNaming::kNode;
    int calls = 0;
    // The fake counts calls and checks that modes is zero, so the collector only reads and never
    // asks to change the clock. It then fills the struct with the disciplined values plus the
    // case's extra status bits.
    TimexCollector source(env, [&](struct timex& tx) {
      ++calls;
      EXPECT_EQ(tx.modes, 0u);  // only reads
      tx = disciplined();
      tx.status |= c.extraStatus;
      return c.state;
    });
    auto batch = source.collect();
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(test::flatSeries(*batch), c.want);
    // A successful read writes no log entries at all.
    EXPECT_TRUE(log.sink.entries().empty());
  }
}

TEST(TimexCollector, ARefusedCallIsLoggedAndSendsNothing) {
  TestLog log;
  CollectorEnv env = test::testEnv(log);
  bool refuse = false;
  // refuse lets the same fake succeed at first and fail later, setting errno to EPERM and
  // returning -1 the way the system call reports failure.
  auto adjtimex = [&refuse](struct timex& tx) {
    if (refuse) {
      errno = EPERM;
      return -1;
    }
    tx = disciplined();
    return TIME_OK;
  };
  // Creation succeeds while the call works.
  auto collector = NewTimexCollector(env, adjtimex);
  ASSERT_NE(collector, nullptr);
  auto batch = collector->source().collect();
  ASSERT_TRUE(batch.has_value());
  // Without node naming the series carry the halvern_ prefix instead of node_.
  EXPECT_EQ(test::value(test::findSeries(*batch, "halvern_timex_tai_offset_seconds")), 37);

  refuse = true;
  // A refused call gives nullopt rather than an empty batch, and the error field carries the errno
  // as the operating system's lower-case message.
  EXPECT_EQ(collector->source().collect(), std::nullopt);
  auto failed = log.sink.withMessage("Failed to get timex");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, LogLevel::Error);
  EXPECT_EQ(failed[0].field("error"), "adjtimex: operation not permitted");

  // Refused from the start (a sandbox): not started.
  EXPECT_EQ(NewTimexCollector(env, adjtimex), nullptr);
  // A collector that cannot read at creation is reported at Info level, not at the Error level a
  // later refusal gets.
  auto info = log.sink.withMessage("Clock discipline not readable, timex collector not started");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, LogLevel::Info);
}

}  // namespace
}  // namespace halvern
