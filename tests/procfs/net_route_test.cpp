#include "procfs/net_route.h"

#include <gtest/gtest.h>

#include "fixture_text.h"

namespace halvern::procfs {
namespace {

using Names = std::vector<std::string_view>;

TEST(ParseDefaultRoutes, FixtureHasOneDefaultRouteThroughEth0) {
  std::string text = test::fixtureText("proc/net/route");
  Names names;
  ASSERT_FALSE(parseDefaultRoutes(text, names));
  EXPECT_EQ(names, Names{"eth0"});
}

TEST(ParseDefaultRoutes, Lines) {
  struct Case {
    const char* name;
    const char* text;
    Names want;
  };
  const Case cases[] = {
      {"header is never examined", "hdr 00000000 x\neth0 0002A8C0 0 0001\n", {}},
      {"two interfaces with default routes", "Iface Destination\neth0 00000000 1\nwlan0 00000000 2\n",
       {"eth0", "wlan0"}},
      {"one interface, two default routes", "Iface Destination\neth0 00000000\neth0 00000000\n",
       {"eth0", "eth0"}},
      {"mask and flags are not examined", "Iface Destination\nppp0 00000000 0 0000 0 0 0 FFFFFFFF\n",
       {"ppp0"}},
      {"short lines are skipped", "Iface Destination\neth0\n\nwg0\t00000000\n", {"wg0"}},
      {"destination must match exactly", "Iface Destination\neth0 000000000\neth1 0\n", {}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Names names{"stale"};
    ASSERT_FALSE(parseDefaultRoutes(c.text, names));
    EXPECT_EQ(names, c.want);
  }
}

TEST(ParseDefaultRoutes, LineOf64KiBFailsAndKeepsTheNamesFoundBefore) {
  std::string head = "Iface Destination\neth0 00000000\n";
  std::string longest = "x 00000000 " + std::string(kMaxRouteLine - 1 - 11, 'f');
  ASSERT_EQ(longest.size(), kMaxRouteLine - 1);
  // The names point into the text, so each text outlives its check.
  const std::string fits = head + longest + "\n";
  Names names;
  EXPECT_FALSE(parseDefaultRoutes(fits, names));
  EXPECT_EQ(names, (Names{"eth0", "x"}));

  const std::string tooLong = head + longest + "f\nwlan0 00000000\n";
  Error err = parseDefaultRoutes(tooLong, names);
  EXPECT_EQ(err.text(), "line too long: more than 65535 bytes");
  EXPECT_EQ(names, Names{"eth0"});
  const std::string longHeader = longest + "ff";
  EXPECT_TRUE(parseDefaultRoutes(longHeader, names));  // a long header fails as well
}

}  // namespace
}  // namespace halvern::procfs
