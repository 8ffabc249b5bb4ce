#include "common/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace halvern {
namespace {

TEST(FileUtilTest, TrimAndRead) {
  EXPECT_EQ(trimSpace("  abc \n"), "abc");
  EXPECT_EQ(trimSpace("\t\r\n "), "");
  EXPECT_EQ(trimSpace("\xC2\xA0x y\xE2\x80\x83"), "x y");
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a//", "b"), "/a/b");
  std::string buf;
  Error err = readFileInto("/nonexistent/file", buf);
  EXPECT_EQ(err.text(), "open /nonexistent/file: no such file or directory");
  EXPECT_FALSE(readFileInto("/proc/self/stat", buf, 10));
  EXPECT_EQ(buf.size(), 10u);
  EXPECT_TRUE(readFileInto("/", buf));
}

TEST(FileUtilTest, OpenRegularFileRefusesWhatWouldBlockOrIsNoFile) {
  test::TempDir tmp;
  const std::string file = tmp.write("data", "content");
  std::filesystem::create_symlink(file, tmp.path() / "link");
  const std::string fifo = (tmp.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string wantError;  // empty: opens
  };
  const Case cases[] = {
      {file, ""},
      {tmp.str() + "/link", ""},
      {tmp.str() + "/missing", "open " + tmp.str() + "/missing: no such file or directory"},
      {tmp.str(), "read " + tmp.str() + ": is a directory"},
      // Without O_NONBLOCK the open of a FIFO with no writer never returns.
      {fifo, "read " + fifo + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto fd = openRegularFile(c.path);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    std::string out;
    EXPECT_FALSE(readAll(fd->get(), c.path, out, 4));
    EXPECT_EQ(out, "cont");
    EXPECT_FALSE(readAll(fd->get(), c.path, out));
    EXPECT_EQ(out, "ent");
  }
}

}  // namespace
}  // namespace halvern
