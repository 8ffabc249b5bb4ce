/*
 * Checks DeviceFilter as built by NewDeviceFilter from either an exclude or an include regex,
 * including the configuration's default exclude patterns for devices, mount points and file system
 * types. ignored() returning true means the name is left out. Construction fails when both
 * patterns are set or when either one does not compile.
 */
#include "collector/device_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace halvern {
namespace {

struct Case {
  std::string name;
  bool ignored;
};

// Each name is traced, so a failing case names the device.
void expectFilter(const DeviceFilter& filter, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter.ignored(c.name), c.ignored);
  }
}

// Builds an exclude-only filter. A construction failure is recorded as a test failure.
DeviceFilter excluding(const char* pattern) {
  auto filter = NewDeviceFilter(pattern, "");
  EXPECT_TRUE(filter.ok());
  return std::move(*filter);
}

TEST(DeviceFilterTest, DefaultDeviceExclude) {
  // Partitions and loop, RAM and floppy devices are excluded, while whole disks, the bare "loop",
  // mmcblk0p1 and sdaa1 are kept.
  expectFilter(excluding(kDefaultDeviceExclude),
               {
                   {"sda", false},  {"nvme0n1", false}, {"dm-0", false},      {"md0", false},
                   {"sr0", false},  {"mmcblk0", false}, {"mmcblk0p1", false}, {"loop", false},
                   {"xvda", false}, {"sda1", true},     {"sdb12", true},      {"vda2", true},
                   {"xvda1", true}, {"hda1", true},     {"nvme0n1p1", true},  {"loop0", true},
                   {"ram0", true},  {"zram0", true},    {"fd0", true},        {"sdaa1", false},
               });
}

TEST(DeviceFilterTest, DefaultMountPointExclude) {
  // Pseudo file system mounts and anything below them are excluded. Look-alikes such as /devices,
  // and /run/credentials itself, are kept while entries below /run/credentials are not.
  expectFilter(excluding(kDefaultMountPointsExclude),
               {
                   {"/", false},
                   {"/boot", false},
                   {"/home", false},
                   {"/run", false},
                   {"/devices", false},
                   {"/var/lib/docker", false},
                   {"/run/credentials", false},
                   {"/dev", true},
                   {"/dev/shm", true},
                   {"/proc", true},
                   {"/proc/sys/fs/binfmt_misc", true},
                   {"/sys", true},
                   {"/sys/fs/cgroup", true},
                   {"/run/credentials/systemd-sysusers.service", true},
                   {"/var/lib/docker/overlay2/abc/merged", true},
                   {"/var/lib/containers/storage/overlay", true},
               });
}

TEST(DeviceFilterTest, DefaultFSTypeExclude) {
  // overlay is excluded but overlayfs is kept, so the default pattern must match the whole type
  // name.
  expectFilter(excluding(kDefaultFSTypesExclude), {
                                                      {"ext4", false},
                                                      {"xfs", false},
                                                      {"tmpfs", false},
                                                      {"vfat", false},
                                                      {"nfs4", false},
                                                      {"overlayfs", false},
                                                      {"overlay", true},
                                                      {"cgroup", true},
                                                      {"cgroup2", true},
                                                      {"squashfs", true},
                                                      {"proc", true},
                                                      {"tracefs", true},
                                                      {"autofs", true},
                                                      {"devtmpfs", true},
                                                  });
}

TEST(DeviceFilterTest, Construction) {
  auto both = NewDeviceFilter("a", "b");
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().text(), "exclude and include patterns are mutually exclusive");

  for (const auto& [exclude, include] :
       std::vector<std::pair<std::string, std::string>>{{"(", ""}, {"", "[a-"}}) {
    SCOPED_TRACE(exclude + include);
    // Each pattern is broken on its own, and the error text comes from the regex parser.
    auto bad = NewDeviceFilter(exclude, include);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().text().find("error parsing regexp"), std::string::npos);
  }

  auto none = NewDeviceFilter("", "");
  ASSERT_TRUE(none.ok());
  // With neither pattern set nothing is ignored, not even the empty name.
  expectFilter(*none, {{"sda1", false}, {"", false}, {"loop0", false}});

  // Unanchored patterns match anywhere in the name.
  auto exclude = NewDeviceFilter("da", "");
  ASSERT_TRUE(exclude.ok());
  expectFilter(*exclude, {{"sda", true}, {"vda9", true}, {"nvme0n1", false}});

  auto include = NewDeviceFilter("", "^nvme");
  ASSERT_TRUE(include.ok());
  // An include pattern ignores every name it does not match, including the empty one.
  expectFilter(*include, {{"nvme0n1", false}, {"nvme0n1p1", false}, {"sda", true}, {"", true}});
}

}  // namespace
}  // namespace halvern
