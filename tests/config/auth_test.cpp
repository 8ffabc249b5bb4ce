/*
 * Tests the reading of the user UUID, agent token and machine id files through readAuthData and
 * the per-file reader readFileContent. The fixture gives each test a fresh temporary directory and
 * a captured log. Tests write files there, call the readers, then compare the Result, its error
 * text and the number of debug entries the reads leave. The logged counts show the order user
 * UUID, token, machine id and that reading stops at the first failure. Other cases cover trimming,
 * masking, file kinds, permissions, the size cap and blank identities.
 */
#include "config/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "run_unprivileged.h"
#include "support/capturing_sink.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

// gtest builds a new fixture for each test, so every test starts with an empty directory and an
// empty log.
class AuthTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::TestLog log_;
};

TEST_F(AuthTest, ContentIsTrimmed) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"trailing line end", "0b3f6c1e-7d2a-4c1b-9e55-5f0d2a9c8e11\n",
       "0b3f6c1e-7d2a-4c1b-9e55-5f0d2a9c8e11"},
      {"windows line end and blanks", "  \ttoken-value \r\n", "token-value"},
      {"inner line ends stay", "\nfirst\nsecond\n\n", "first\nsecond"},
      {"unicode spaces", "\xC2\xA0id\xE3\x80\x80", "id"},
      {"only white space", " \t\r\n\v\f", ""},
      {"empty file", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string path = dir_.write("value", tc.content);
    // readFileContent accepts an empty result; blank values are refused only by readAuthData, as
    // the last test shows.
    Result<std::string> got = readFileContent(path, "user_uuid", nullptr);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST_F(AuthTest, ReadsThreeFilesAndLogsOnlyMaskedValues) {
  std::string uuid = dir_.write("uuid", "user-1\n");
  std::string token = dir_.write("token", "s3cr3t-token\n");
  std::string machine = dir_.write("machine", "machine-9\n");
  // Values come back wrapped; reveal() gives the text, while the log sees only the masked form.
  Result<AuthData> auth = readAuthData(uuid, token, machine, &log_.logger);
  ASSERT_TRUE(auth.ok()) << auth.error().text();
  EXPECT_EQ(auth->UserUUID.reveal(), "user-1");
  EXPECT_EQ(auth->AgentToken.reveal(), "s3cr3t-token");
  EXPECT_EQ(auth->MachineID.reveal(), "machine-9");

  auto entries = log_.sink.withMessage("Read authentication data from file");
  ASSERT_EQ(entries.size(), 3u);
  const std::pair<std::string, std::string> want[] = {
      {"user_uuid", uuid}, {"agent_token", token}, {"machine_id", machine}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(entries[i].level, LogLevel::Debug);
    EXPECT_EQ(entries[i].field("field"), want[i].first);
    EXPECT_EQ(entries[i].field("file_path"), want[i].second);
    EXPECT_EQ(entries[i].field("value"), "[MASKED]");
  }
  for (const char* secret : {"user-1", "s3cr3t-token", "machine-9"}) {
    // Searches the whole captured text, so a secret in any field or message fails here.
    EXPECT_EQ(log_.sink.text().find(secret), std::string::npos) << secret;
  }
}

TEST_F(AuthTest, WorksWithoutALogger) {
  std::string f = dir_.write("f", "v");
  // One file serves all three values, and a null logger is allowed.
  Result<AuthData> auth = readAuthData(f, f, f, nullptr);
  ASSERT_TRUE(auth.ok()) << auth.error().text();
  EXPECT_EQ(auth->MachineID.reveal(), "v");
}

TEST_F(AuthTest, FirstFailureEndsTheReading) {
  std::string good = dir_.write("good", "value\n");
  std::string missing = dir_.str() + "/missing";
  std::string directory = dir_.str() + "/subdir";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string uuid, token, machine;
    std::string want;
    std::size_t reads;  // files read (and logged) before the failure
  };
  // reads is the position of the failing file, since reading stops at the first failure. The
  // wording separates a path that does not exist, even through a missing parent, from one that
  // exists but cannot be opened or read.
  const std::vector<Case> cases = {
      {"missing user uuid", missing, good, good,
       "failed to read user_uuid from " + missing + ": file does not exist: " + missing, 0},
      {"missing agent token", good, missing, good,
       "failed to read agent_token from " + missing + ": file does not exist: " + missing, 1},
      {"missing machine id", good, good, missing,
       "failed to read machine_id from " + missing + ": file does not exist: " + missing, 2},
      {"token is a directory", good, directory, good,
       "failed to read agent_token from " + directory + ": failed to read file: read " + directory +
           ": is a directory",
       1},
      {"path through a regular file", good, good, good + "/id",
       "failed to read machine_id from " + good + "/id: failed to read file: open " + good +
           "/id: not a directory",
       2},
      {"missing parent directory", good, good, missing + "/id",
       "failed to read machine_id from " + missing + "/id: file does not exist: " + missing + "/id",
       2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Cleared per case so the count covers only this case's reads.
    log_.sink.clear();
    Result<AuthData> auth = readAuthData(tc.uuid, tc.token, tc.machine, &log_.logger);
    ASSERT_FALSE(auth.ok());
    EXPECT_EQ(auth.error().text(), tc.want);
    EXPECT_EQ(log_.sink.count("Read authentication data from file"), tc.reads);
  }
}

TEST_F(AuthTest, DefaultPathIsRelativeToTheWorkingDirectory) {
  // getcwd with a null buffer allocates its result, freed with std::free once the directory is
  // restored.
  char* old = ::getcwd(nullptr, 0);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(::chdir(dir_.str().c_str()), 0);
  // Read before the files exist, to get the not-found error for relative paths.
  Result<AuthData> missing = readAuthData("./.uuid", "./.token", "./.machine_id", nullptr);
  dir_.write(".uuid", "u\n");
  dir_.write(".token", "t\n");
  dir_.write(".machine_id", "m\n");
  Result<AuthData> present = readAuthData("./.uuid", "./.token", "./.machine_id", nullptr);
  // The directory is restored before the assertions below, so a failing ASSERT cannot leave later
  // tests running in the temporary directory.
  ASSERT_EQ(::chdir(old), 0);
  std::free(old);

  // The text names the file that was tried, so an operator running from another directory sees
  // why a file that exists was not found.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "failed to read user_uuid from ./.uuid: file does not exist: " + dir_.str() +
                "/.uuid (relative paths are taken from the working directory)");
  ASSERT_TRUE(present.ok()) << present.error().text();
  EXPECT_EQ(present->UserUUID.reveal(), "u");
}

TEST_F(AuthTest, UnreadableTokenFileFailsToRead) {
  std::string uuid = dir_.write("uuid", "u");
  std::string token = dir_.write("token", "t");
  ASSERT_EQ(::chmod(token.c_str(), 0), 0);
  // The directory stays searchable, so the only thing that can refuse the read is the file's own
  // mode bits.
  ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);  // only the file's own bits may refuse
  // Root reads whatever the bits say: the read runs as an unprivileged user.
  std::optional<std::string> got = test::runUnprivileged([&] {
    // A control read of a readable file as the same user, so the failure below can only come from
    // the token's mode 0.
    Result<AuthData> readable = readAuthData(uuid, uuid, uuid, nullptr);
    Result<AuthData> auth = readAuthData(uuid, token, uuid, nullptr);
    return std::string(readable.ok() ? "control read; " : "control failed; ") +
           (auth.ok() ? "read" : auth.error().text());
  });
  if (!got) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(*got, "control read; failed to read agent_token from " + token +
                      ": failed to read file: open " + token + ": permission denied");
}

// A FIFO would block the read until a writer comes, a device could be read without end: only
// regular files are read, links followed.
TEST_F(AuthTest, OnlyRegularFilesAreRead) {
  namespace fs = std::filesystem;
  std::string uuid = dir_.write("uuid", "u");
  std::string fifo = dir_.str() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string toFifo = dir_.str() + "/to_fifo";
  fs::create_symlink(fifo, toFifo);
  std::string toRegular = dir_.str() + "/to_regular";
  fs::create_symlink(dir_.write("token", "linked-token\n"), toRegular);
  // Each is refused at read time and named by the path as given, so a link appears under its own
  // name, not its target's.
  for (const std::string& path : {fifo, toFifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    Result<AuthData> auth = readAuthData(uuid, path, uuid, nullptr);
    ASSERT_FALSE(auth.ok());
    EXPECT_EQ(auth.error().text(), "failed to read agent_token from " + path +
                                       ": failed to read file: read " + path +
                                       ": not a regular file");
  }
  Result<AuthData> linked = readAuthData(uuid, toRegular, uuid, nullptr);
  ASSERT_TRUE(linked.ok()) << linked.error().text();
  EXPECT_EQ(linked->AgentToken.reveal(), "linked-token");
}

TEST_F(AuthTest, FilesAreCappedAt64KiB) {
  std::string uuid = dir_.write("uuid", "u");
  // Exactly 65536 bytes is still read in full; one byte more is refused.
  std::string atLimit = dir_.write("at_limit", std::string(65536, 't'));
  Result<AuthData> auth = readAuthData(uuid, atLimit, uuid, nullptr);
  ASSERT_TRUE(auth.ok()) << auth.error().text();
  EXPECT_EQ(auth->AgentToken.reveal().size(), 65536u);

  std::string over = dir_.write("over", std::string(65537, 'm'));
  Result<AuthData> refused = readAuthData(uuid, uuid, over, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "failed to read machine_id from " + over +
                                        ": failed to read file: read " + over +
                                        ": file larger than 65536 bytes");
}

// The user UUID and the machine id label every series; a blank one is refused where it is read,
// naming the file. The token goes to the gateway as it is.
TEST_F(AuthTest, BlankIdentitiesAreRefused) {
  std::string good = dir_.write("good", "value\n");
  // Only white space trims to empty, and is refused as "file is empty" just like the truly empty
  // file.
  std::string blank = dir_.write("blank", " \t\r\n");
  std::string empty = dir_.write("empty", "");
  struct Case {
    const char* name;
    std::string uuid, token, machine;
    std::string want;   // "" when the reading succeeds
    std::size_t reads;  // files read (and logged)
  };
  // A read is logged before the emptiness check, so the blank user UUID still counts one read; a
  // blank token is accepted and all three files are read.
  const std::vector<Case> cases = {
      {"blank user uuid", blank, good, good,
       "failed to read user_uuid from " + blank + ": file is empty: " + blank, 1},
      {"empty machine id", good, good, empty,
       "failed to read machine_id from " + empty + ": file is empty: " + empty, 3},
      {"blank token", good, blank, good, "", 3},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    log_.sink.clear();
    Result<AuthData> auth = readAuthData(tc.uuid, tc.token, tc.machine, &log_.logger);
    EXPECT_EQ(auth.ok() ? "" : auth.error().text(), tc.want);
    EXPECT_EQ(log_.sink.count("Read authentication data from file"), tc.reads);
  }
}

}  // namespace
}  // namespace halvern
