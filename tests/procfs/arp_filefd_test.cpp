/*
 * Table-driven checks of the ARP table parser and the file-nr parser. Each case feeds text to
 * parseArp or parseFileNr. It then expects either a failed result whose message contains the
 * wanted fragment, or a success whose fields match. Errors are matched with find, so a case may
 * give the whole message or only its start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_text.h"
#include "procfs/arp.h"
#include "procfs/filefd.h"

namespace halvern::procfs {
namespace {

// The header line splits into more than six blank-separated words. So the "header only" case
// passing shows the first line is skipped, not parsed. Data lines must split into exactly six
// fields, and blank lines are passed over.
TEST(ParseArp, Tables) {
  const std::string header =
      "IP address       HW type     Flags       HW address            Mask     Device\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> devices;  // of the entries, in order
    const char* wantError;             // nullptr: success
  };
  const Case cases[] = {
      {"fixture", test::fixtureText("net/arp"), {"eth0", "eth0", "eth0", "docker0"}, nullptr},
      {"header only", header, {}, nullptr},
      {"empty text", "", {}, nullptr},
      {"blank lines skipped",
       header + "\n10.0.0.1 0x1 0x2 aa:bb:cc:dd:ee:ff * br-lan\n",
       {"br-lan"},
       nullptr},
      {"a field missing",
       header + "10.0.0.1 0x1 0x2 aa:bb:cc:dd:ee:ff eth0\n",
       {},
       R"(malformed arp line, 5 fields (6 expected): "10.0.0.1 0x1 0x2 aa:bb:cc:dd:ee:ff eth0")"},
      {"a field too many",
       header + "10.0.0.1 0x1 0x2 aa:bb:cc:dd:ee:ff * eth0 x\n",
       {},
       "malformed arp line, 7 fields (6 expected)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = parseArp(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(entries.ok());
      // find gives npos when the fragment is absent. The seven-field case gives only the message
      // prefix, so it checks the field count without pinning the quoted line.
      EXPECT_NE(entries.error().text().find(c.wantError), std::string::npos)
          << entries.error().text();
      continue;
    }
    ASSERT_TRUE(entries.ok()) << entries.error().text();
    std::vector<std::string> devices;
    // Per case, only the device column is compared. Every other column is checked once, on the
    // fixture rows below.
    for (const ArpEntry& e : *entries) devices.emplace_back(e.device);
    EXPECT_EQ(devices, c.devices);
  }
  // The fixture is parsed again to check the other columns of chosen rows. Each column is kept as
  // the text written in the file.
  const std::string text = test::fixtureText("net/arp");
  auto fixture = parseArp(text);
  ASSERT_TRUE(fixture.ok());
  EXPECT_EQ((*fixture)[2].ipAddress, "192.168.1.77");
  EXPECT_EQ((*fixture)[2].flags, "0x0");
  EXPECT_EQ((*fixture)[3].hwAddress, "02:42:ac:11:00:02");
}

TEST(ParseFileNr, Texts) {
  struct Case {
    const char* name;
    std::string text;
    FileNr want;
    const char* wantError;  // nullptr: success
  };
  // file-nr must be one line of exactly three unsigned decimals. Blanks separate fields like tabs,
  // and a missing line end is accepted. "1\t0\n2\n" holds three numbers but over two lines, so it
  // fails on the line count, not the field count. The fixture maximum is the largest signed 64-bit
  // value, which the field holds exactly.
  const Case cases[] = {
      {"fixture: no limit",
       test::fixtureText("sys/fs/file-nr"),
       {6144, 0, 9223372036854775807u},
       nullptr},
      {"blanks, no line end", "1 0 2", {1, 0, 2}, nullptr},
      {"two fields", "1\t0\n", {}, R"(malformed file-nr, 2 fields (3 expected): "1\t0")"},
      {"four fields", "1\t0\t2\t3\n", {}, "malformed file-nr, 4 fields (3 expected)"},
      {"over two lines", "1\t0\n2\n", {}, "malformed file-nr, more than one line"},
      {"not a number",
       "1\t0\tmany\n",
       {},
       R"(invalid file-nr "1\t0\tmany": parsing "many": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto nr = parseFileNr(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(nr.ok());
      EXPECT_NE(nr.error().text().find(c.wantError), std::string::npos) << nr.error().text();
      continue;
    }
    ASSERT_TRUE(nr.ok()) << nr.error().text();
    EXPECT_EQ(nr->allocated, c.want.allocated);
    EXPECT_EQ(nr->unused, c.want.unused);
    EXPECT_EQ(nr->maximum, c.want.maximum);
  }
}

}  // namespace
}  // namespace halvern::procfs
