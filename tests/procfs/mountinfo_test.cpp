#include "procfs/mountinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file_util.h"
#include "procfs/lines.h"
#include "procfs/quote.h"

namespace halvern {
namespace {

FilesystemLabels kernelSample() {
  FilesystemLabels e;
  e.device = "/dev/root";
  e.mountPoint = "/mnt2";
  e.fsType = "ext3";
  e.options = "rw,noatime";
  e.major = "98";
  e.minor = "0";
  return e;
}

TEST(MountInfoTest, KernelSampleWithAnyNumberOfOptionalFields) {
  struct Case {
    std::string name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"one optional field",
       "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"},
      {"no optional field",
       "36 35 98:0 /mnt1 /mnt2 rw,noatime - ext3 /dev/root rw,errors=continue"},
      {"two optional fields",
       "36 35 98:0 /mnt1 /mnt2 rw,noatime shared:7 master:1 - ext3 /dev/root rw,errors=continue"},
      {"tabs and repeated blanks",
       "36\t35  98:0 /mnt1 /mnt2 rw,noatime master:1 -  ext3 /dev/root rw,errors=continue\r"},
      {"no super-block options", "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MountTable t = parseFilesystemLabels(c.line + "\n");
    ASSERT_FALSE(t.error) << t.error.text();
    ASSERT_EQ(t.entries.size(), 1u);
    EXPECT_EQ(t.entries[0], kernelSample());
  }
}

TEST(MountInfoTest, FieldDecoding) {
  struct Case {
    std::string name;
    std::string deviceNumbers;
    std::string mountPoint;
    std::string wantMountPoint;
    std::string wantMajor;
    std::string wantMinor;
  };
  const std::vector<Case> cases = {
      {"blank escape", "8:1", "/mnt/my\\040disk", "/mnt/my disk", "8", "1"},
      {"tab escape", "8:1", "/mnt/a\\011b\\040c", "/mnt/a\tb c", "8", "1"},
      {"other escapes stay", "8:1", "/mnt/back\\134slash\\012nl", "/mnt/back\\134slash\\012nl", "8",
       "1"},
      {"major above 255", "259:3", "/", "/", "259", "3"},
      {"numbers written back as decimal", "008:01", "/x", "/x", "8", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MountTable t = parseFilesystemLabels("1 0 " + c.deviceNumbers + " / " + c.mountPoint +
                                         " rw shared:1 - ext4 /dev/sda1 rw\n");
    ASSERT_FALSE(t.error) << t.error.text();
    ASSERT_EQ(t.entries.size(), 1u);
    EXPECT_EQ(t.entries[0].mountPoint, c.wantMountPoint);
    EXPECT_EQ(t.entries[0].major, c.wantMajor);
    EXPECT_EQ(t.entries[0].minor, c.wantMinor);
    EXPECT_EQ(t.entries[0].deviceError, "");
  }
}

TEST(MountInfoTest, MalformedLineFailsTheWholeTable) {
  const std::string good = "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw\n";
  struct Case {
    std::string name;
    std::string line;
    std::string quoted;  // the line as the message shows it
  };
  const std::vector<Case> cases = {
      {"nine fields", "36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root",
       "\"36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root\""},
      {"no separator", "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 x ext3 /dev/root rw",
       "\"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 x ext3 /dev/root rw\""},
      {"separator before field 7", "36 35 98:0 /mnt1 /mnt2 - ext3 /dev/root rw x",
       "\"36 35 98:0 /mnt1 /mnt2 - ext3 /dev/root rw x\""},
      {"one field after the separator", "36 35 98:0 /mnt1 /mnt2 rw a:1 b:2 c:3 - ext3",
       "\"36 35 98:0 /mnt1 /mnt2 rw a:1 b:2 c:3 - ext3\""},
      {"device numbers without colon", "36 35 98 /mnt1 /mnt2 rw master:1 - ext3 /dev/root rw",
       "\"36 35 98 /mnt1 /mnt2 rw master:1 - ext3 /dev/root rw\""},
      {"device numbers not numbers", "36 35 a:b /mnt1 /mnt2 rw master:1 - ext3 /dev/root rw",
       "\"36 35 a:b /mnt1 /mnt2 rw master:1 - ext3 /dev/root rw\""},
      {"empty line", "", "\"\""},
      {"special characters quoted", "1 2\t\"q\" \\ \xff \xc2\xa0 \xc3\xa9 \x01\x7f \xe2\x80\x8b",
       "\"1 2\\t\\\"q\\\" \\\\ \\xff \\u00a0 \xc3\xa9 \\x01\\x7f \\u200b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MountTable t = parseFilesystemLabels(good + c.line + "\n" + good);
    EXPECT_TRUE(t.entries.empty());
    EXPECT_EQ(t.error.text(), "malformed mount point information: " + c.quoted);
  }
}

TEST(MountInfoTest, EmptyTableAndOverlongLine) {
  MountTable empty = parseFilesystemLabels("");
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.entries.empty());

  // A read error keeps the entries read before it, unlike a malformed line.
  const std::string good = "36 35 98:0 /mnt1 /mnt2 rw,noatime - ext3 /dev/root rw\n";
  std::string longLine = "37 35 98:1 / /long rw - ext4 /dev/sda1 rw ";
  longLine.resize(kMaxLineBytes + 1, 'x');
  MountTable t = parseFilesystemLabels(good + longLine + "\n" + good);
  ASSERT_TRUE(t.error);
  EXPECT_NE(t.error.text().find("line too long"), std::string::npos);
  ASSERT_EQ(t.entries.size(), 1u);
  EXPECT_EQ(t.entries[0].mountPoint, "/mnt2");
}

TEST(MountInfoTest, FixtureTable) {
  std::string text;
  ASSERT_FALSE(readFileInto(std::string(HALVERN_FIXTURES) + "/proc/1/mountinfo", text));
  MountTable t = parseFilesystemLabels(text);
  ASSERT_FALSE(t.error) << t.error.text();
  ASSERT_EQ(t.entries.size(), 15u);
  const FilesystemLabels& root = t.entries[0];
  EXPECT_EQ(root.device, "/dev/nvme0n1p3");
  EXPECT_EQ(root.mountPoint, "/");
  EXPECT_EQ(root.fsType, "ext4");
  EXPECT_EQ(root.options, "rw,relatime");
  EXPECT_EQ(root.major, "259");
  EXPECT_EQ(root.minor, "3");
  EXPECT_EQ(t.entries[12].mountPoint, "/mnt/backup disk");
  EXPECT_EQ(t.entries[14].device, "fileserver:/export");
}

}  // namespace
}  // namespace halvern
