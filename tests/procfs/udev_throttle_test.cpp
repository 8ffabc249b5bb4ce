/*
 * Tests udev property parsing and the thermal throttle reader. parseUdevProperties is checked
 * against a stored fixture record and against hand-written edge cases. readThermalThrottles is run
 * once on the fixture sysfs tree and then on a fresh temporary tree for each case, each tree
 * holding its own devices/system/cpu directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "procfs/proc_root.h"
#include "procfs/thermal_throttle.h"
#include "procfs/udev.h"
#include "support/temp_dir.h"

namespace halvern::procfs {
namespace {

// The file is read in binary mode so that its bytes are kept exactly. A missing file records a
// non-fatal failure and yields an empty string, so the row that uses it fails on content instead
// of aborting the test.
std::string fixtureFile(const std::string& relative) {
  std::ifstream in(std::string(HALVERN_FIXTURES) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only lines that start with exactly "E:" are properties. The name ends at the first '=', and the
// value is the rest kept verbatim, spaces and further '=' included. A later line with the same
// name overwrites the earlier one, and lines without '=' are skipped. CRLF endings are stripped,
// and a missing final newline is accepted. A 70000-byte line is an error rather than being
// truncated.
TEST(ParseUdevProperties, Records) {
  struct Case {
    const char* name;
    std::string text;
    UdevProperties want;
    const char* wantError;  // nullptr: success
  };
  const Case cases[] = {
      {"fixture",
       fixtureFile("run/udev/data/b8:0"),
       {{"ID_ATA", "1"},
        {"ID_TYPE", "disk"},
        {"ID_MODEL", "Samsung_SSD_860_EVO_500GB"},
        {"ID_REVISION", "RVT02B6Q"},
        {"ID_SERIAL", "Samsung_SSD_860_EVO_500GB_S3Z9NB0K123456X"},
        {"ID_SERIAL_SHORT", "S3Z9NB0K123456X"},
        {"ID_WWN", "0x5002538e40a1b2c3"},
        {"ID_PATH", "pci-0000:00:17.0-ata-1"},
        {"ID_PATH_TAG", "pci-0000_00_17_0-ata-1"}},
       nullptr},
      {"empty", "", {}, nullptr},
      {"other kinds of line only", "S:disk/by-id/x\nW:1\nG:systemd\nQ:x\n", {}, nullptr},
      {"no '=': skipped", "E:ID_MODEL\nE:ID_PATH=p\n", {{"ID_PATH", "p"}}, nullptr},
      {"the last of a name twice", "E:A=1\nE:A=2\n", {{"A", "2"}}, nullptr},
      {"value kept whole", "E:A= x=y \n", {{"A", " x=y "}}, nullptr},
      {"empty name and value", "E:=\nE:B=\n", {{"", ""}, {"B", ""}}, nullptr},
      {"CRLF line ends and no last line end", "E:A=1\r\nE:B=2", {{"A", "1"}, {"B", "2"}}, nullptr},
      {"lower case prefix is no property", "e:A=1\n E:B=2\n", {}, nullptr},
      {"binary junk", std::string("E:A=\0\xff\n", 7), {{"A", std::string("\0\xff", 2)}}, nullptr},
      {"line too long", "E:A=" + std::string(70000, 'x') + "\n", {}, "line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseUdevProperties(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(got.ok());
      // The error is matched as a substring, so context added around "line too long" still passes.
      EXPECT_NE(got.error().text().find(c.wantError), std::string::npos) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // The block device's data file is named by major and minor number: 259 and 1 give data/b259:1.
  EXPECT_EQ(udevBlockDeviceFile(259, 1), "data/b259:1");
}

// CPUs are grouped by physical_package_id and core_id. Each core's and each package's counter is
// read from a CPU in the group that has the file, and each is read only once. A negative or
// hexadecimal topology id drops the CPU completely. A counter that is not a plain decimal ("n/a",
// "+5") leaves only that counter out. Entries not named cpu followed by digits are ignored.
TEST(ReadThermalThrottles, FixtureAndMalformedTrees) {
  std::string text;
  // cpu0 and cpu10 are one core: its count is cpu0's, read once; the package's likewise.
  const ThermalThrottles fixture =
      readThermalThrottles(ProcRoot(std::string(HALVERN_FIXTURES) + "/sys"), text);
  // Packages are keyed by package id, and cores by the pair (package id, core id). Here package 0
  // reports 7, core (0,0) reports 5 and core (0,1) reports 3.
  EXPECT_EQ(fixture.packages, (std::map<std::uint64_t, std::uint64_t>{{0, 7}}));
  EXPECT_EQ(fixture.cores, (std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t>{
                               {{0, 0}, 5}, {{0, 1}, 3}}));

  struct File {
    std::string path, text;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::map<std::uint64_t, std::uint64_t> packages;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> cores;
  };
  // An empty count string leaves that throttle file out of the tree entirely, which is a different
  // case from a file whose content is bad.
  auto cpu = [](const std::string& n, const std::string& package, const std::string& core,
                const std::string& coreCount, const std::string& packageCount) {
    std::vector<File> files = {{"cpu" + n + "/topology/physical_package_id", package},
                               {"cpu" + n + "/topology/core_id", core}};
    if (!coreCount.empty()) {
      files.push_back({"cpu" + n + "/thermal_throttle/core_throttle_count", coreCount});
    }
    if (!packageCount.empty()) {
      files.push_back({"cpu" + n + "/thermal_throttle/package_throttle_count", packageCount});
    }
    return files;
  };
  // Merges two CPUs' files into one tree, for the cases that need siblings or two packages.
  auto join = [](std::vector<File> a, const std::vector<File>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"no cpu directory", {}, {}, {}},
      {"negative package id (no topology)", cpu("0", "-1\n", "0\n", "4\n", "5\n"), {}, {}},
      {"hexadecimal core id", cpu("0", "0\n", "0x1\n", "4\n", "5\n"), {}, {}},
      {"core counter only", cpu("0", "0\n", "2\n", "4\n", ""), {}, {{{0, 2}, 4}}},
      {"counter not a number", cpu("0", "0\n", "0\n", "n/a\n", "+5\n"), {}, {}},
      {"a sibling supplies what the first CPU lacks",
       join(cpu("0", "1\n", "0\n", "", ""), cpu("1", "1\n", "0\n", "9\n", "8\n")),
       {{1, 8}},
       {{{1, 0}, 9}}},
      {"not a cpu entry", cpu("freq", "0\n", "0\n", "4\n", "5\n"), {}, {}},
      {"two packages",
       join(cpu("0", "0\n", "0\n", "1\n", "2\n"), cpu("1", "1\n", "0\n", "3\n", "4\n")),
       {{0, 2}, {1, 4}},
       {{{0, 0}, 1}, {{1, 0}, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // The cpu directory is created in every case, so a row with no files checks an empty directory
    // and must produce empty maps.
    std::filesystem::create_directories(dir.path() / "devices/system/cpu");
    for (const File& f : c.files) dir.write("devices/system/cpu/" + f.path, f.text);
    const ThermalThrottles got = readThermalThrottles(ProcRoot(dir.str()), text);
    EXPECT_EQ(got.packages, c.packages);
    EXPECT_EQ(got.cores, c.cores);
  }
}

}  // namespace
}  // namespace halvern::procfs
