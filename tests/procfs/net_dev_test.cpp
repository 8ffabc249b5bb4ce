/*
 * Checks parseNetDev. It skips the two header lines and reads each later line as an interface
 * name, a colon and at least sixteen unsigned decimal counters. The counters go into a fixed array
 * indexed by constants such as kRxBytes and kTxCompressed, with results in file order. Counters
 * past the sixteenth are ignored. A repeated name leaves one entry holding the later line's
 * counters. Any bad line fails the whole reading.
 */
#include "procfs/net_dev.h"

#include <gtest/gtest.h>

#include "fixture_text.h"
#include "procfs/lines.h"

namespace halvern::procfs {
namespace {

// Both header lines are prepended to each case body, so the body's first line is the first one
// parsed as an interface.
constexpr const char* kHeader =
    "Inter-|   Receive                            |  Transmit\n"
    " face |bytes packets errs drop fifo frame compressed multicast|bytes packets\n";

TEST(ParseNetDev, FixtureGivesSixteenCountersPerInterfaceInFileOrder) {
  std::string text = test::fixtureText("net/dev");
  auto parsed = parseNetDev(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const std::vector<NetDevLine>& devs = *parsed;
  ASSERT_EQ(devs.size(), 3u);
  EXPECT_EQ(devs[0].name, "lo");
  EXPECT_EQ(devs[1].name, "eth0");
  EXPECT_EQ(devs[2].name, "docker0");
  // 9007199254740993 is above 2^53, so a double would lose it; the counter keeps it exact.
  EXPECT_EQ(devs[1].counters[kRxBytes], 9007199254740993u);  // above 2^53, kept exact
  // The expected array lists eight receive counters, then eight transmit counters, in the file's
  // column order.
  std::array<std::uint64_t, kNetDevCounterCount> docker{1200, 12, 1, 2, 3, 4,  5,  6,
                                                        2400, 24, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(devs[2].counters, docker);
}

TEST(ParseNetDev, Lines) {
  struct Case {
    const char* name;
    std::string body;       // lines after the two headers
    const char* wantError;  // nullptr: success
    const char* wantName;   // the first interface, on success
    std::uint64_t wantRx;   // its receive bytes
  };
  const std::string sixteen = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
  // The name is split at the last colon, so "eth0:1" keeps its first colon. No blank is needed
  // after the colon. A blank line after the headers fails with "missing colon". A name of blanks
  // only is empty.
  const Case cases[] = {
      {"no blank after the colon", "eth0:7 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", nullptr, "eth0",
       7},
      {"alias name: the last colon splits", "eth0:1:" + sixteen, nullptr, "eth0:1", 1},
      {"more than sixteen counters", "eth0:" + sixteen.substr(0, sixteen.size() - 1) + " 99\n",
       nullptr, "eth0", 1},
      {"later line with the same name wins", "lo:" + sixteen + "lo: 9" + sixteen.substr(2), nullptr,
       "lo", 9},
      {"missing colon", "eth0 1 2 3\n", "invalid net/dev line, missing colon", nullptr, 0},
      {"blank line", "lo:" + sixteen + "\n", "invalid net/dev line, missing colon", nullptr, 0},
      {"empty name", "   :" + sixteen, "invalid net/dev line, empty interface name", nullptr, 0},
      {"fifteen counters", "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n",
       "invalid net/dev line, missing fields", nullptr, 0},
      {"word counter", "eth0: 1 2 x 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
       R"(invalid net/dev line for "eth0": parsing "x": invalid syntax)", nullptr, 0},
      {"negative counter", "eth0: -1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
       R"(invalid net/dev line for "eth0": parsing "-1": invalid syntax)", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = std::string(kHeader) + c.body;
    auto devs = parseNetDev(text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(devs.ok());
      EXPECT_EQ(devs.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(devs.ok()) << devs.error().text();
    ASSERT_EQ(devs->size(), 1u);
    EXPECT_EQ((*devs)[0].name, c.wantName);
    EXPECT_EQ((*devs)[0].counters[kRxBytes], c.wantRx);
    // Every success body ends its sixteenth counter with 16, so kTxCompressed is the sixteenth.
    // The extra 99 in the longer line is ignored.
    EXPECT_EQ((*devs)[0].counters[kTxCompressed], 16u);
  }
}

// Text shorter than the two headers, down to empty, gives no interfaces rather than an error.
TEST(ParseNetDev, HeadersAloneOrTruncatedHeadersGiveNoInterfaces) {
  for (std::string_view text :
       {std::string_view(kHeader), std::string_view("Inter-|"), std::string_view("")}) {
    auto devs = parseNetDev(text);
    ASSERT_TRUE(devs.ok()) << devs.error().text();
    EXPECT_TRUE(devs->empty());
  }
}

// The counter line is padded with blanks to kMaxLineBytes and still parses; one blank more fails
// the reading.
TEST(ParseNetDev, LineLongerThan64KiBFailsTheReading) {
  std::string line = "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16";
  line.resize(kMaxLineBytes, ' ');
  auto fits = parseNetDev(std::string(kHeader) + line + "\n");
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  ASSERT_EQ(fits->size(), 1u);
  auto tooLong = parseNetDev(std::string(kHeader) + line + " \n");
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().text(), "line too long (more than 65535 bytes)");
}

}  // namespace
}  // namespace halvern::procfs
