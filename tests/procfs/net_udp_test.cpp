/*
 * Checks parseNetUdp, which sums the transmit and receive queue sizes of udp and udp6 socket
 * tables and counts their sockets. After the header, each line needs a slot ending in a colon and
 * a fifth field "tx:rx" of two hexadecimal numbers. Any bad line fails the whole reading.
 */
#include "procfs/net_udp.h"

#include <gtest/gtest.h>

#include <string>

#include "fixture_text.h"

namespace halvern::procfs {
namespace {

TEST(ParseNetUdp, FixturesSumEverySocketsQueues) {
  struct Case {
    const char* file;
    std::uint64_t tx, rx, sockets;
  };
  // The udp fixture's receive total is the sum over its sockets of two nonzero queues, 0xA00 +
  // 0x30000.
  const Case cases[] = {
      {"net/udp", 0x400, 0xA00 + 0x30000, 4},
      {"net/udp6", 0x200, 0x100, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto q = parseNetUdp(test::fixtureText(c.file));
    ASSERT_TRUE(q.ok()) << q.error().text();
    EXPECT_EQ(q->txBytes, c.tx);
    EXPECT_EQ(q->rxBytes, c.rx);
    EXPECT_EQ(q->sockets, c.sockets);
  }
}

TEST(ParseNetUdp, Lines) {
  const std::string header = "   sl  local_address rem_address   st tx_queue rx_queue tr ...\n";
  // Builds a full socket line from a slot and a queue field; every other field is fixed.
  auto line = [](const std::string& slot, const std::string& queues) {
    return slot + " 00000000:0044 00000000:0000 07 " + queues +
           " 00:00000000 00000000     0        0 22413 2 0000000000000000 0\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t tx, rx;
    const char* wantError;  // nullptr: success
  };
  // Hex case is free: tx 0x0000000A + 0x1 = 11 and rx 0xff + 0x1 = 256. The out-of-range queue is
  // 2^64 written in hex.
  const Case cases[] = {
      {"header only", header, 0, 0, nullptr},
      {"empty text", "", 0, 0, nullptr},
      {"upper and lower case hex", header + line("0:", "0000000A:000000ff") + line("1:", "1:1"), 11,
       256, nullptr},
      {"too few fields", header + "  0: 00000000:0044 00000000:0000 07 0:0\n", 0, 0,
       R"(malformed socket line: "  0: 00000000:0044 00000000:0000 07 0:0")"},
      {"slot without colon", header + line("7", "0:0"), 0, 0, "malformed socket line, bad slot"},
      {"queues without colon", header + line("0:", "00000000"), 0, 0,
       "malformed socket line, bad queues"},
      {"queue not hexadecimal", header + line("0:", "0000000g:0"), 0, 0,
       R"(parsing "0000000g": invalid syntax)"},
      {"queue with a sign", header + line("0:", "0:-1"), 0, 0, R"(parsing "-1": invalid syntax)"},
      {"queue above 64 bits", header + line("0:", "0:10000000000000000"), 0, 0,
       "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = parseNetUdp(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(q.ok());
      EXPECT_NE(q.error().text().find(c.wantError), std::string::npos) << q.error().text();
      continue;
    }
    ASSERT_TRUE(q.ok()) << q.error().text();
    EXPECT_EQ(q->txBytes, c.tx);
    EXPECT_EQ(q->rxBytes, c.rx);
  }
}

}  // namespace
}  // namespace halvern::procfs
