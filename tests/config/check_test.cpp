/*
 * Tests checkConfig, which takes a configuration file path and returns each problem it finds as
 * one line of text, and the two helpers that log unknown and duplicate keys as warnings. The
 * fixture writes a file whose varnholt section names three credential files in a temporary
 * directory, and each test creates, empties or leaves out those files to steer the authentication
 * problems. Once a file loads, the expected order is unknown keys, then duplicates, then
 * validation problems section by section, then credential failures. That order does not follow
 * line numbers. A file that fails to load yields only its load error.
 */
#include "config/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capturing_sink.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

class CheckConfigTest : public ::testing::Test {
 protected:
  // A configuration naming credential files in the temporary directory, then `rest`.
  std::string config(const std::string& rest) {
    return dir_.write("config.yaml", "varnholt:\n  user_uuid: " + uuid_ + "\n  agent_token: " +
                                         token_ + "\n  machine_id: " + machine_ + "\n" + rest);
  }

  test::TempDir dir_;
  // Members are initialised in declaration order, so dir_ exists before these paths read
  // dir_.str().
  std::string uuid_ = dir_.str() + "/uuid";
  std::string token_ = dir_.str() + "/token";
  std::string machine_ = dir_.str() + "/machine_id";
};

TEST_F(CheckConfigTest, AGoodFileHasNoProblems) {
  dir_.write("uuid", "user-1\n");
  dir_.write("token", "\n");  // an empty token is the gateway's to judge
  dir_.write("machine_id", "machine-1\n");
  // An allowed label with readable, non-empty credential files gives an empty list, not a list
  // with an empty entry.
  EXPECT_EQ(checkConfig(config("labels: {env: prod}\n")), std::vector<std::string>{});
}

TEST_F(CheckConfigTest, EveryProblemIsOneLineWithTheTextsOfAStart) {
  // A uuid file holding only whitespace is reported as empty.
  dir_.write("uuid", " \n");
  dir_.write("machine_id", "s3cr3t-machine\n");  // token_ is missing
  std::string path = config(
      "send:\n  interval: 10s\n  interval: 0s\ncolector:\n  system: {enabled: true}\n"
      "collector:\n  network:\n    device_exclude: '('\n  disk:\n    device_include: \"a\\n(\"\n"
      "labels: {job: x}\ncache:\n  max_size_mb: 0\n  max_retry_attempts: -1\n");
  // The misspelled section gives one unknown-key line for itself and one for each key nested under
  // it. The duplicate interval is reported, and because the later 0s value applies, it is also
  // validated. Both credential failures appear, while the valid machine_id file adds nothing.
  EXPECT_EQ(checkConfig(path),
            (std::vector<std::string>{
                "line 8: unknown configuration key colector",
                "line 9: unknown configuration key colector.system",
                "line 9: unknown configuration key colector.system.enabled",
                "line 7: duplicate configuration key send.interval (first at line 6; this one "
                "applies)",
                "line 7: send.interval: must be positive",
                // A line end inside an expression stays visible without breaking the list.
                "line 14: collector.disk.device_include: invalid regex: missing ): a\\n(",
                "line 12: collector.network.device_exclude: invalid regex: missing ): (",
                // Every problem of a section, not only its first.
                "line 17: cache.max_size_mb: must be positive",
                "line 18: cache.max_retry_attempts: cannot be negative",
                "line 15: labels.job: label name is set by the agent",
                "failed to read authentication data: failed to read user_uuid from " + uuid_ +
                    ": file is empty: " + uuid_,
                "failed to read authentication data: failed to read agent_token from " + token_ +
                    ": file does not exist: " + token_,
            }));
}

TEST_F(CheckConfigTest, AFileThatDoesNotLoadIsTheOnlyProblem) {
  std::string missing = dir_.str() + "/missing.yaml";
  EXPECT_EQ(checkConfig(missing),
            std::vector<std::string>{"failed to load config from file: failed to read config file: "
                                     "open " +
                                     missing + ": no such file or directory"});
  EXPECT_EQ(checkConfig(config("send:\n  interval: 30\n")),
            std::vector<std::string>{
                "failed to load config from file: failed to parse config file: line 6: cannot "
                "unmarshal !!int `30` into duration (time: missing unit in duration \"30\")"});
}

TEST(LogKeyFindingsTest, UnknownAndDuplicateKeysAreWarnedAbout) {
  test::TestLog log;
  KeyFindings findings;
  findings.unknown = {{"colector", 3}};
  // A duplicate carries the key, the line of the repeat and the line of the first occurrence,
  // which come out as the fields line and first_line.
  findings.duplicates = {{"cache.enabled", 9, 4}};
  logKeyFindings(log.logger, findings);
  ASSERT_EQ(log.sink.withMessage("Unknown configuration key").size(), 1u);
  auto entries = log.sink.withMessage("Duplicate configuration key");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::Warn);
  EXPECT_EQ(entries[0].field("key"), "cache.enabled");
  EXPECT_EQ(entries[0].field("line"), "9");
  EXPECT_EQ(entries[0].field("first_line"), "4");
}

// Warnings keep the input order, one entry per key with its line as text.
TEST(LogUnknownKeysTest, OneWarningPerKey) {
  test::TestLog log;
  logUnknownKeys(log.logger, {{"colector", 3}, {"cache.disk_backup.pathh", 12}});
  auto entries = log.sink.withMessage("Unknown configuration key");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, LogLevel::Warn);
  EXPECT_EQ(entries[0].field("key"), "colector");
  EXPECT_EQ(entries[0].field("line"), "3");
  EXPECT_EQ(entries[1].field("key"), "cache.disk_backup.pathh");
  EXPECT_EQ(entries[1].field("line"), "12");
}

}  // namespace
}  // namespace halvern
