/*
 * Checks parseDiskStats on diskstats text, where each line holds major, minor, device name and
 * counters. Lines under 14 fields are skipped. Lines of 14 to 20 fields are kept with the absent
 * counters at zero, and fields past the twentieth are ignored. Every numeric field must be an
 * unsigned decimal of its width: 32 bits for major, 64 for counters. A bad number fails the whole
 * reading, even on a line that would otherwise be skipped as short. The shared line length limit
 * applies too.
 */
#include "procfs/diskstats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_text.h"
#include "procfs/lines.h"

namespace halvern::procfs {
namespace {

// Collects device names in result order, so a whole table compares in one EXPECT_EQ.
std::vector<std::string> names(const std::vector<DiskStats>& stats) {
  std::vector<std::string> out;
  for (const auto& d : stats) out.push_back(d.device);
  return out;
}

TEST(DiskStatsTest, ParsesFixtureInFileOrder) {
  std::string text = test::fixtureText("diskstats");
  auto stats = parseDiskStats(text);
  ASSERT_TRUE(stats.ok()) << stats.error().text();
  // sdd has only ten counters (13 fields) and is skipped; every other line is kept.
  EXPECT_EQ(names(*stats),
            (std::vector<std::string>{"loop0", "loop", "ram0", "zram0", "fd0", "sda", "sda1",
                                      "sdb12", "hda1", "vda2", "xvda1", "nvme0n1", "nvme0n1p1",
                                      "dm-0", "md0", "sr0", "mmcblk0", "mmcblk0p1", "sdc"}));

  // Index 5 is sda in the list just checked, so the count must hold before indexing.
  ASSERT_EQ(stats->size(), 19u);
  const DiskStats& sda = (*stats)[5];
  EXPECT_EQ(sda.major, 8u);
  EXPECT_EQ(sda.minor, 0u);
  // fieldCount keeps how many fields the line had; sda has all twenty, so each counter down to
  // flushTimeMs is filled.
  EXPECT_EQ(sda.fieldCount, 20);
  EXPECT_EQ(sda.readsCompleted, 179366u);
  EXPECT_EQ(sda.readsMerged, 51045u);
  EXPECT_EQ(sda.sectorsRead, 12083574u);
  EXPECT_EQ(sda.readTimeMs, 62218u);
  EXPECT_EQ(sda.writesCompleted, 243918u);
  EXPECT_EQ(sda.writesMerged, 194331u);
  EXPECT_EQ(sda.sectorsWritten, 13768866u);
  EXPECT_EQ(sda.writeTimeMs, 307493u);
  EXPECT_EQ(sda.ioInProgress, 0u);
  EXPECT_EQ(sda.ioTimeMs, 236636u);
  EXPECT_EQ(sda.weightedIoTimeMs, 390467u);
  EXPECT_EQ(sda.discardsCompleted, 12u);
  EXPECT_EQ(sda.sectorsDiscarded, 96u);
  EXPECT_EQ(sda.discardTimeMs, 3u);
  EXPECT_EQ(sda.flushesCompleted, 22014u);
  EXPECT_EQ(sda.flushTimeMs, 20755u);

  // Fourteen fields: the classic eleven counters, reported whole, the rest left at 0.
  const DiskStats& sdc = stats->back();
  EXPECT_EQ(sdc.fieldCount, 14);
  // 18446744073709551615 is 2^64 - 1, the largest value a counter can hold.
  EXPECT_EQ(sdc.readsCompleted, 18446744073709551615u);
  EXPECT_EQ(sdc.sectorsRead, 9007199254740993u);  // above 2^53, kept exact as an integer
  EXPECT_EQ(sdc.weightedIoTimeMs, 4u);
  EXPECT_EQ(sdc.discardsCompleted, 0u);
}

TEST(DiskStatsTest, CountersFollowTheKernelsFieldNumbers) {
  // Field n of the line (counting major as 1) holds the value n: read time is field 7, write
  // time 11, I/Os in progress 12, weighted I/O time 14.
  auto stats = parseDiskStats("1 2 sda 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n");
  ASSERT_TRUE(stats.ok()) << stats.error().text();
  ASSERT_EQ(stats->size(), 1u);
  const DiskStats& d = stats->front();
  EXPECT_EQ(d.major, 1u);
  EXPECT_EQ(d.minor, 2u);
  // The counters are listed in the kernel's field order, starting at field 4. This includes
  // discardsMerged, which the fixture checks skip.
  const std::uint64_t got[] = {d.readsCompleted,   d.readsMerged,      d.sectorsRead,
                               d.readTimeMs,       d.writesCompleted,  d.writesMerged,
                               d.sectorsWritten,   d.writeTimeMs,      d.ioInProgress,
                               d.ioTimeMs,         d.weightedIoTimeMs, d.discardsCompleted,
                               d.discardsMerged,   d.sectorsDiscarded, d.discardTimeMs,
                               d.flushesCompleted, d.flushTimeMs};
  // With i from 0 to 16, the check expects fields 4 through 20, for example readsCompleted 4,
  // readTimeMs 7 and flushTimeMs 20. A swapped pair shows up as the field number it was read into.
  for (std::size_t i = 0; i < std::size(got); ++i) EXPECT_EQ(got[i], i + 4) << "field " << i + 4;
}

TEST(DiskStatsTest, LineRules) {
  const std::string twenty = "8 0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17";
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::vector<std::string> devices;  // when ok
    std::string errorPart;             // when not ok
  };
  // Field numbers in messages count major as 1. The "x" in the sdb line is field 6, and "3k" also
  // fails at 6 because trailing text makes the whole field invalid. Major 4294967295 (2^32 - 1)
  // passes while 4294967296 fails, so major is 32 bits wide.
  const std::vector<Case> cases = {
      {"empty text", "", true, {}, ""},
      {"short and blank lines skipped", "8 0 sda 1 2 3 4 5 6 7 8 9 10\n\n8 1\n", true, {}, ""},
      {"fields after the twentieth ignored", twenty + " junk more\n", true, {"sda"}, ""},
      {"no final line end", "8 0 sda 1 2 3 4 5 6 7 8 9 10 11", true, {"sda"}, ""},
      {"largest major", "4294967295 0 sda 1 2 3 4 5 6 7 8 9 10 11\n", true, {"sda"}, ""},
      {"non-number counter fails everything",
       "8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n8 16 sdb 1 2 x 4 5 6 7 8 9 10 11\n",
       false,
       {},
       "invalid field 6 \"x\""},
      {"non-number in a short line still fails", "8 0 sda 1 two\n", false, {}, "\"two\""},
      {"major over 32 bits",
       "4294967296 0 sda 1 2 3 4 5 6 7 8 9 10 11\n",
       false,
       {},
       "invalid field 1"},
      {"minor not a number", "8 zero sda 1 2 3 4 5 6 7 8 9 10 11\n", false, {}, "field 2"},
      {"counter over 64 bits",
       "8 0 sda 18446744073709551616 2 3 4 5 6 7 8 9 10 11\n",
       false,
       {},
       "field 4"},
      {"signed counter", "8 0 sda -1 2 3 4 5 6 7 8 9 10 11\n", false, {}, "field 4"},
      {"number with trailing text", "8 0 sda 1 2 3k 4 5 6 7 8 9 10 11\n", false, {}, "field 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = parseDiskStats(c.text);
    // The error text is streamed only for a failed result, so a wrong ok value comes with its
    // reason.
    ASSERT_EQ(stats.ok(), c.ok) << (stats.ok() ? "" : stats.error().text());
    if (c.ok) {
      EXPECT_EQ(names(*stats), c.devices);
    } else {
      EXPECT_NE(stats.error().text().find(c.errorPart), std::string::npos) << stats.error().text();
    }
  }
}

// The line is padded with blanks to kMaxLineBytes; blanks only separate fields, so it still parses
// as sda. One more byte before the newline fails the whole reading, even after a good line.
TEST(DiskStatsTest, LineLengthLimit) {
  std::string line = "8 0 sda 1 2 3 4 5 6 7 8 9 10 11";
  line.resize(kMaxLineBytes, ' ');
  auto fits = parseDiskStats(line + "\n" + "8 1 sdb 1 2 3 4 5 6 7 8 9 10 11\n");
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_EQ(names(*fits), (std::vector<std::string>{"sda", "sdb"}));

  auto tooLong = parseDiskStats("8 1 sdb 1 2 3 4 5 6 7 8 9 10 11\n" + line + " \n");
  ASSERT_FALSE(tooLong.ok());
  EXPECT_NE(tooLong.error().text().find("line too long"), std::string::npos);
}

}  // namespace
}  // namespace halvern::procfs
