/*
 * Checks parseFilesystemLabels, which turns mountinfo text into one FilesystemLabels per line.
 * Each holds device, mount point, filesystem type, mount options, and major and minor as decimal
 * text. A line has six fixed fields, any number of optional fields, a lone "-", the type and the
 * source, and optional super-block options. Escapes for blank, tab, line feed and backslash in the
 * mount point are decoded once. Any malformed line fails the whole table with the line quoted.
 * hostMountPoint and rootedPath translate mount points between a host root and the agent's view.
 */
#include "procfs/mountinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_text.h"
#include "procfs/lines.h"

namespace halvern::procfs {
namespace {

// The labels expected from the kernel's sample line. options is the per-mount field 6, not the
// super-block options after the separator, and device is the source that follows the type.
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

// Every variant, tabs, doubled blanks and a trailing carriage return included, must give the same
// labels. This shows optional fields are skipped until the separator, however many there are.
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
    // The newline makes each case one complete line; one entry is expected.
    auto t = parseFilesystemLabels(c.line + "\n");
    ASSERT_TRUE(t.ok()) << t.error().text();
    ASSERT_EQ(t->size(), 1u);
    EXPECT_EQ(t->front(), kernelSample());
  }
}

// Decoding is a single pass. "\134040" gives a backslash followed by the plain text "040". Escapes
// other than the four the kernel writes stay verbatim. "008:01" gives "8" and "1", so the numbers
// are parsed and written back, not copied.
TEST(MountInfoTest, MountPointEscapesAndDeviceNumbers) {
  struct Case {
    std::string name;
    std::string deviceNumbers;
    std::string mountPoint;  // as the kernel writes it
    std::string wantMountPoint;
    std::string wantMajor;
    std::string wantMinor;
  };
  const std::vector<Case> cases = {
      {"blank", "8:1", "/mnt/my\\040disk", "/mnt/my disk", "8", "1"},
      {"tab", "8:1", "/mnt/a\\011b", "/mnt/a\tb", "8", "1"},
      {"line feed", "8:1", "/mnt/a\\012b", "/mnt/a\nb", "8", "1"},
      {"backslash", "8:1", "/mnt/back\\134slash", "/mnt/back\\slash", "8", "1"},
      {"the same escape twice and thrice", "8:1", "/mnt/a\\040b\\040c\\040d", "/mnt/a b c d", "8",
       "1"},
      {"every kind, adjacent", "8:1", "/\\040\\011\\012\\134\\040", "/ \t\n\\ ", "8", "1"},
      {"a decoded backslash is not decoded again", "8:1", "/a\\134040", "/a\\040", "8", "1"},
      {"escapes the kernel never writes stay", "8:1", "/a\\101\\0\\x\\", "/a\\101\\0\\x\\", "8",
       "1"},
      {"major above 255", "259:3", "/", "/", "259", "3"},
      {"numbers written back as decimal", "008:01", "/x", "/x", "8", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a full line around the case's device numbers and mount point; every other field is
    // fixed.
    auto t = parseFilesystemLabels("1 0 " + c.deviceNumbers + " / " + c.mountPoint +
                                   " rw shared:1 - ext4 /dev/sda1 rw\n");
    ASSERT_TRUE(t.ok()) << t.error().text();
    ASSERT_EQ(t->size(), 1u);
    EXPECT_EQ(t->front().mountPoint, c.wantMountPoint);
    EXPECT_EQ(t->front().major, c.wantMajor);
    EXPECT_EQ(t->front().minor, c.wantMinor);
  }
}

// Each bad line sits between two good ones, so one malformed line must fail the table. The cases
// show the rules. Nine fields are too few even with a separator. The separator must come at field
// 7 or later, and two fields must follow it. Device numbers need a colon and digits on both sides.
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
    auto t = parseFilesystemLabels(good + c.line + "\n" + good);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), "malformed mount point information: " + c.quoted);
  }
}

// Empty text is an empty table, not an error. A line of exactly kMaxLineBytes bytes is accepted,
// and one extra byte fails the reading with the limit in the message.
TEST(MountInfoTest, EmptyTableAndOverlongLine) {
  auto empty = parseFilesystemLabels("");
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  const std::string good = "36 35 98:0 /mnt1 /mnt2 rw,noatime - ext3 /dev/root rw\n";
  std::string longLine = "37 35 98:1 / /long rw - ext4 /dev/sda1 rw ";
  longLine.resize(kMaxLineBytes, 'x');
  auto fits = parseFilesystemLabels(good + longLine + "\n");
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_EQ(fits->size(), 2u);
  auto tooLong = parseFilesystemLabels(good + longLine + "x\n" + good);
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().text(), "line too long (more than 65535 bytes)");
}

// The fixture shows major above 255 kept as text, a mount point decoded to a blank, and a source
// that is not a device path kept as written.
TEST(MountInfoTest, FixtureTable) {
  std::string text = test::fixtureText("1/mountinfo");
  auto t = parseFilesystemLabels(text);
  ASSERT_TRUE(t.ok()) << t.error().text();
  ASSERT_EQ(t->size(), 15u);
  const FilesystemLabels& root = (*t)[0];
  EXPECT_EQ(root.device, "/dev/nvme0n1p3");
  EXPECT_EQ(root.mountPoint, "/");
  EXPECT_EQ(root.fsType, "ext4");
  EXPECT_EQ(root.options, "rw,relatime");
  EXPECT_EQ(root.major, "259");
  EXPECT_EQ(root.minor, "3");
  EXPECT_EQ((*t)[12].mountPoint, "/mnt/backup disk");
  EXPECT_EQ((*t)[14].device, "fileserver:/export");
}

// Mount points as the host sees them, and where the agent reaches them, for a host root mounted
// at /host/root (written with and without a trailing slash) and at the agent's own "/".
TEST(MountInfoTest, HostMountPointsAndRootedPaths) {
  // hostMountPoint strips the root prefix only at a path boundary, ignoring trailing slashes on
  // the root. The root itself becomes "/". "/host/rootfs" and "/host" stay unchanged. rootedPath
  // joins root and host path again, so "/" under "/host/root" gives "/host/root/" with a trailing
  // slash.
  struct Case {
    const char* mountPoint;
    const char* root;
    const char* host;    // hostMountPoint
    const char* rooted;  // rootedPath(root, host)
  };
  const Case cases[] = {
      {"/", "/", "/", "/"},
      {"/boot", "/", "/boot", "/boot"},
      {"/host/root", "/host/root", "/", "/host/root/"},
      {"/host/root/boot/efi", "/host/root", "/boot/efi", "/host/root/boot/efi"},
      {"/host/root/boot", "/host/root/", "/boot", "/host/root/boot"},
      {"/host/root/", "/host/root//", "/", "/host/root/"},
      // Host paths of PID 1's table and paths only sharing the prefix's text stay as they are.
      {"/var/lib", "/host/root", "/var/lib", "/host/root/var/lib"},
      {"/host/rootfs", "/host/root", "/host/rootfs", "/host/root/host/rootfs"},
      {"/host", "/host/root", "/host", "/host/root/host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mountPoint) + " under " + c.root);
    const std::string host = hostMountPoint(c.mountPoint, c.root);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(rootedPath(c.root, host), c.rooted);
  }
}

}  // namespace
}  // namespace halvern::procfs
