/*
 * Tests parseSockstat on the IPv4 and IPv6 socket summaries, where each line is a name, a colon
 * and then key-value pairs. The sockets line fills socketsUsed, which the IPv6 text lacks, and the
 * other lines become SockstatProtocol entries in file order. Each known key fills its optional
 * field, and unknown keys are skipped. A line with no colon, with nothing after the name or with a
 * key lacking a value fails the reading, as does a value that is not a number.
 */
#include "procfs/sockstat.h"

#include <gtest/gtest.h>

#include <string>

#include "fixture_text.h"

namespace halvern::procfs {
namespace {

using I = std::optional<std::int64_t>;

TEST(ParseSockstat, FixturesOfBothFamilies) {
  // The protocol names point into the texts, which must outlive the readings.
  const std::string text4 = test::fixtureText("net/sockstat");
  const std::string text6 = test::fixtureText("net/sockstat6");
  auto v4 = parseSockstat(text4);
  ASSERT_TRUE(v4.ok()) << v4.error().text();
  EXPECT_EQ(v4->socketsUsed, 229);
  ASSERT_EQ(v4->protocols.size(), 5u);
  // The first protocol entry is TCP and five entries are read, so the sockets line fills
  // socketsUsed and is not counted here.
  const SockstatProtocol& tcp = v4->protocols[0];
  EXPECT_EQ(tcp.protocol, "TCP");
  EXPECT_EQ(tcp.inuse, 37);
  EXPECT_EQ(tcp.orphan, 1);
  EXPECT_EQ(tcp.tw, 4);
  EXPECT_EQ(tcp.alloc, 41);
  EXPECT_EQ(tcp.mem, 22);
  // Keys a line does not carry stay nullopt: TCP gives mem but not memory, and FRAG the reverse.
  EXPECT_EQ(tcp.memory, std::nullopt);
  EXPECT_EQ(v4->protocols[4].protocol, "FRAG");
  EXPECT_EQ(v4->protocols[4].memory, 0);
  EXPECT_EQ(v4->protocols[4].mem, std::nullopt);

  auto v6 = parseSockstat(text6);
  ASSERT_TRUE(v6.ok()) << v6.error().text();
  EXPECT_EQ(v6->socketsUsed, std::nullopt);
  ASSERT_EQ(v6->protocols.size(), 5u);
  EXPECT_EQ(v6->protocols[0].protocol, "TCP6");
  EXPECT_EQ(v6->protocols[0].inuse, 12);
}

TEST(ParseSockstat, Lines) {
  struct Case {
    const char* name;
    const char* text;
    I inuse;  // of the first protocol
    I mem;
    const char* wantError;  // nullptr: success
  };
  // Values are signed, so -1 is accepted; "future 9" is an unknown pair and is skipped without
  // affecting inuse or mem.
  const Case cases[] = {
      {"unknown keys are skipped", "TCP: inuse 3 future 9 mem 2\n", 3, 2, nullptr},
      {"signed values", "TCP: inuse -1 mem 0\n", -1, 0, nullptr},
      {"a key without value", "TCP: inuse 3 mem\n", std::nullopt, std::nullopt,
       R"(malformed sockstat line: "TCP: inuse 3 mem")"},
      {"a name only", "TCP:\n", std::nullopt, std::nullopt, R"(malformed sockstat line: "TCP:")"},
      {"no colon", "TCP inuse 3\n", std::nullopt, std::nullopt,
       R"(malformed sockstat line: "TCP inuse 3")"},
      {"value not a number", "UDP: inuse x\n", std::nullopt, std::nullopt,
       R"(invalid sockstat line "UDP: inuse x": parsing "x": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parseSockstat(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().text();
    // Each success text has a single line, so exactly one protocol entry is expected.
    ASSERT_EQ(s->protocols.size(), 1u);
    EXPECT_EQ(s->protocols[0].inuse, c.inuse);
    EXPECT_EQ(s->protocols[0].mem, c.mem);
  }
}

}  // namespace
}  // namespace halvern::procfs
