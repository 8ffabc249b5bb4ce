/*
 * Checks path joining, bounded file reads, opening only regular files, and AtomicFile, which
 * writes a temporary file beside the target and replaces the target only on commit.
 * openRegularFile is tried on a symlink, a missing path, a directory, a FIFO and a device. The
 * atomic tests check that the directory holds only the target afterwards, and that removeLeftovers
 * deletes only that target's temporary names.
 */
#include "common/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace halvern {
namespace {

TEST(FileUtilTest, JoinAndRead) {
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  // Repeated separators between the parts collapse to one.
  EXPECT_EQ(joinPath("/a//", "b"), "/a/b");
  std::string buf;
  Error err = readFileInto("/nonexistent/file", buf);
  EXPECT_EQ(err.text(), "open /nonexistent/file: no such file or directory");
  // A limit of 10 stops after ten bytes and is not an error, although the file holds more.
  EXPECT_FALSE(readFileInto("/proc/self/stat", buf, 10));
  EXPECT_EQ(buf.size(), 10u);
  // Reading a directory returns a set error.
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
  // A missing path fails with an open message. The directory, the FIFO and the device fail with a
  // read message naming why the file is refused, while a symlink to a regular file opens.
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
    // A limit of 4 reads "cont" and leaves the descriptor just after it, so the unlimited second
    // call continues with "ent".
    EXPECT_FALSE(readAll(fd->get(), c.path, out, 4));
    EXPECT_EQ(out, "cont");
    EXPECT_FALSE(readAll(fd->get(), c.path, out));
    EXPECT_EQ(out, "ent");
  }
}

// The names in `dir`, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFileTest, ReplacesTheFileOnlyOnCommitAndLeavesNoTemporaryFile) {
  test::TempDir tmp;
  const std::string path = tmp.write("cache.json", "old");
  std::string text;
  {
    auto file = NewAtomicFile(path, 0600);
    ASSERT_TRUE(file.ok()) << file.error().text();
    // Until commit the text goes only to the temporary file, so the target still reads "old" and
    // the directory holds two names.
    ASSERT_FALSE((*file)->write("half"));
    ASSERT_FALSE(readFileInto(path, text));
    EXPECT_EQ(text, "old");
    EXPECT_EQ(namesIn(tmp.path()).size(), 2u);
  }  // dropped without a commit
  // Dropping the writer without a commit removes its temporary file and leaves the target as it
  // was.
  ASSERT_FALSE(readFileInto(path, text));
  EXPECT_EQ(text, "old");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"cache.json"});

  {
    auto file = NewAtomicFile(path, 0640);
    ASSERT_TRUE(file.ok()) << file.error().text();
    ASSERT_FALSE((*file)->write("new "));
    ASSERT_FALSE((*file)->write("text"));
    ASSERT_FALSE((*file)->commit());
  }  // a committed file stays when its writer goes
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"cache.json"});
  ASSERT_FALSE(readFileInto(path, text));
  EXPECT_EQ(text, "new text");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode passed at creation, 0640, is the one the replaced file ends up with.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Creating one in a missing directory fails at once rather than at commit.
  EXPECT_FALSE(NewAtomicFile((tmp.path() / "missing" / "x").string(), 0600).ok());
}

TEST(AtomicFileTest, RemovesTheLeftoversOfItsPathOnly) {
  test::TempDir tmp;
  const std::string path = tmp.write("cache.json", "kept");
  // Only the exact leftover form is removed: with a seventh character after tmp-, or with another
  // file's name in front, the file stays.
  tmp.write("cache.json.tmp-abc123", "a crashed write");
  tmp.write("cache.json.tmp-abc1234", "not a temporary name of ours");
  tmp.write("other.json.tmp-abc123", "another file's");
  AtomicFile::removeLeftovers(path);
  EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"cache.json", "cache.json.tmp-abc1234",
                                                           "other.json.tmp-abc123"}));
}

}  // namespace
}  // namespace halvern
