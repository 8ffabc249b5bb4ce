/*
 * Checks parseDefaultRoutes, which returns the interface of each route line whose destination is
 * exactly "00000000". Results keep file order and repeats. The first line is the header and is
 * never examined. Lines with fewer than two fields are skipped, and fields past the destination
 * are not read. The names are string_views into the given text.
 */
#include "procfs/net_route.h"

#include <gtest/gtest.h>

#include "fixture_text.h"
#include "procfs/lines.h"

namespace halvern::procfs {
namespace {

using Names = std::vector<std::string_view>;

TEST(ParseDefaultRoutes, FixtureHasOneDefaultRouteThroughEth0) {
  std::string text = test::fixtureText("net/route");
  auto names = parseDefaultRoutes(text);
  ASSERT_TRUE(names.ok()) << names.error().text();
  EXPECT_EQ(*names, Names{"eth0"});
}

TEST(ParseDefaultRoutes, Lines) {
  struct Case {
    const char* name;
    const char* text;
    Names want;
  };
  // A header that itself looks like a default route is still skipped. The destination must match
  // all eight characters, so nine zeros or a lone "0" give nothing. An interface with two default
  // routes is listed twice.
  const Case cases[] = {
      {"header is never examined", "hdr 00000000 x\neth0 0002A8C0 0 0001\n", {}},
      {"two interfaces with default routes",
       "Iface Destination\neth0 00000000 1\nwlan0 00000000 2\n",
       {"eth0", "wlan0"}},
      {"one interface, two default routes",
       "Iface Destination\neth0 00000000\neth0 00000000\n",
       {"eth0", "eth0"}},
      {"mask and flags are not examined",
       "Iface Destination\nppp0 00000000 0 0000 0 0 0 FFFFFFFF\n",
       {"ppp0"}},
      {"short lines are skipped", "Iface Destination\neth0\n\nwg0\t00000000\n", {"wg0"}},
      {"destination must match exactly", "Iface Destination\neth0 000000000\neth1 0\n", {}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto names = parseDefaultRoutes(c.text);
    ASSERT_TRUE(names.ok()) << names.error().text();
    EXPECT_EQ(*names, c.want);
  }
}

TEST(ParseDefaultRoutes, LineLongerThan64KiBFailsTheReading) {
  const std::string head = "Iface Destination\neth0 00000000\n";
  std::string longest = "x 00000000 ";
  longest.resize(kMaxLineBytes, 'f');
  // The names point into the text, so each text outlives its check.
  const std::string fits = head + longest + "\n";
  auto names = parseDefaultRoutes(fits);
  ASSERT_TRUE(names.ok()) << names.error().text();
  EXPECT_EQ(*names, (Names{"eth0", "x"}));

  // One text has a data line one byte over the limit, the other a header two bytes over. Both
  // fail, so the limit holds for the header line that is otherwise never examined.
  for (const std::string& tooLong : {head + longest + "f\nwlan0 00000000\n", longest + "ff"}) {
    auto failed = parseDefaultRoutes(tooLong);
    ASSERT_FALSE(failed.ok());  // a long header fails as well
    EXPECT_EQ(failed.error().text(), "line too long (more than 65535 bytes)");
  }
}

}  // namespace
}  // namespace halvern::procfs
