#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"

namespace halvern {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Case {
  const char* name;
  std::function<void(Config&)> change;  // applied to the defaults
  std::string want;                     // the text of Config::Validate's error; "" for valid
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = DefaultConfig();
    tc.change(c);
    Error err = c.Validate();
    EXPECT_EQ(err.text(), tc.want);
    if (err) {
      ASSERT_NE(err.findHalvern(), nullptr);
      // One problem is the section's own validation error; several are combined as a system one.
      bool several = tc.want.starts_with("[system] ");
      EXPECT_EQ(err.findHalvern()->IsSystemError(), several);
      EXPECT_EQ(err.findHalvern()->IsValidationError(), !several);
    }
  }
}

TEST(ValidateTest, DefaultsPass) { EXPECT_FALSE(DefaultConfig().Validate()); }

TEST(ValidateTest, Log) {
  const std::string level = "[validation] log configuration: [validation] invalid log level: ";
  const std::string levels = " (valid: debug, info, warn, error, fatal, panic)";
  runCases({
      {"defaults", [](Config&) {}, ""},
      {"warn", [](Config& c) { c.Log.Level = "warn"; }, ""},
      {"panic", [](Config& c) { c.Log.Level = "panic"; }, ""},
      {"json", [](Config& c) { c.Log.Format = "json"; }, ""},
      {"upper case level", [](Config& c) { c.Log.Level = "INFO"; }, level + "INFO" + levels},
      {"warning", [](Config& c) { c.Log.Level = "warning"; }, level + "warning" + levels},
      {"empty level", [](Config& c) { c.Log.Level = ""; }, level + levels},
      {"format", [](Config& c) { c.Log.Format = "text"; },
       "[validation] log configuration: [validation] invalid log format: text (valid: json, "
       "fmt)"},
      {"only the level is reported",
       [](Config& c) {
         c.Log.Level = "verbose";
         c.Log.Format = "xml";
       },
       level + "verbose" + levels},
  });
  for (const char* l : {"debug", "info", "warn", "error", "fatal", "panic"}) {
    Config c = DefaultConfig();
    c.Log.Level = l;
    EXPECT_FALSE(c.Validate()) << l;
  }
}

TEST(ValidateTest, Varnholt) {
  const std::string p = "[validation] varnholt configuration: [validation] ";
  const std::string scheme = p + "url must have a valid scheme (http://, https://, ws://, wss://)";
  runCases({
      {"empty url", [](Config& c) { c.Varnholt.URL = ""; }, p + "url cannot be empty"},
      {"upper-case scheme", [](Config& c) { c.Varnholt.URL = "HTTP://gateway"; }, scheme},
      {"no scheme", [](Config& c) { c.Varnholt.URL = "gateway:8428"; }, scheme},
      {"ftp", [](Config& c) { c.Varnholt.URL = "ftp://gateway"; }, scheme},
      {"https", [](Config& c) { c.Varnholt.URL = "https://gateway"; }, ""},
      {"ws", [](Config& c) { c.Varnholt.URL = "ws://gateway"; }, ""},
      {"wss", [](Config& c) { c.Varnholt.URL = "wss://gateway/path"; }, ""},
      {"only the scheme is examined", [](Config& c) { c.Varnholt.URL = "http://"; }, ""},
      {"zero timeout", [](Config& c) { c.Varnholt.Timeout = nanoseconds(0); },
       p + "timeout must be positive"},
      {"negative timeout", [](Config& c) { c.Varnholt.Timeout = seconds(-1); },
       p + "timeout must be positive"},
      {"300s timeout", [](Config& c) { c.Varnholt.Timeout = seconds(300); }, ""},
      {"301s timeout", [](Config& c) { c.Varnholt.Timeout = seconds(301); },
       p + "timeout cannot exceed 300 seconds (5 minutes)"},
      {"a nanosecond over", [](Config& c) { c.Varnholt.Timeout = seconds(300) + nanoseconds(1); },
       p + "timeout cannot exceed 300 seconds (5 minutes)"},
      {"user_uuid", [](Config& c) { c.Varnholt.UserUUID = ""; }, p + "user_uuid cannot be empty"},
      {"agent_token", [](Config& c) { c.Varnholt.AgentToken = ""; },
       p + "agent_token cannot be empty"},
      {"machine_id", [](Config& c) { c.Varnholt.MachineID = ""; },
       p + "machine_id cannot be empty"},
      {"one_time_phrase is not judged", [](Config& c) { c.Varnholt.OneTimePhrase = ""; }, ""},
      {"negative attempts", [](Config& c) { c.Varnholt.AuthRetryAttempts = -1; },
       p + "auth_retry_attempts cannot be negative"},
      {"zero attempts", [](Config& c) { c.Varnholt.AuthRetryAttempts = 0; }, ""},
      {"100 attempts", [](Config& c) { c.Varnholt.AuthRetryAttempts = 100; }, ""},
      {"101 attempts", [](Config& c) { c.Varnholt.AuthRetryAttempts = 101; },
       p + "auth_retry_attempts cannot exceed 100"},
      {"first failure only",
       [](Config& c) {
         c.Varnholt.Timeout = nanoseconds(0);
         c.Varnholt.UserUUID = "";
       },
       p + "timeout must be positive"},
  });
}

TEST(ValidateTest, Send) {
  const std::string p = "[validation] send configuration: [validation] ";
  runCases({
      {"zero", [](Config& c) { c.Send.Interval = nanoseconds(0); },
       p + "interval must be positive"},
      {"negative", [](Config& c) { c.Send.Interval = seconds(-5); },
       p + "interval must be positive"},
      {"999ms", [](Config& c) { c.Send.Interval = milliseconds(999); },
       p + "interval cannot be less than 1 second"},
      {"1s", [](Config& c) { c.Send.Interval = seconds(1); }, ""},
      {"1h", [](Config& c) { c.Send.Interval = hours(1); }, ""},
      {"1h0m1s", [](Config& c) { c.Send.Interval = hours(1) + seconds(1); },
       p + "interval cannot exceed 1 hour"},
      {"a nanosecond over an hour", [](Config& c) { c.Send.Interval = hours(1) + nanoseconds(1); },
       p + "interval cannot exceed 1 hour"},
  });
}

TEST(ValidateTest, Collector) {
  const std::string p = "[validation] collector configuration: [validation] ";
  runCases({
      {"invalid device_exclude", [](Config& c) { c.Collector.Disk.DeviceExclude = "("; },
       p + "disk: [validation] invalid device_exclude regex: missing ): ("},
      {"invalid device_include", [](Config& c) { c.Collector.Disk.DeviceInclude = "[a-"; },
       p + "disk: [validation] invalid device_include regex: missing ]: [a-"},
      {"invalid mount_points_exclude",
       [](Config& c) { c.Collector.Filesystem.MountPointsExclude = "a**"; },
       p + "filesystem: [validation] invalid mount_points_exclude regex: bad repetition "
           "operator: **"},
      {"invalid fs_types_exclude",
       [](Config& c) { c.Collector.Filesystem.FSTypesExclude = "(?<=x)y"; },
       p + "filesystem: [validation] invalid fs_types_exclude regex: invalid perl operator: (?<"},
      {"back-references are not RE2", [](Config& c) { c.Collector.Disk.DeviceInclude = "(a)\\1"; },
       p + "disk: [validation] invalid device_include regex: invalid escape sequence: \\1"},
      {"empty expressions pass",
       [](Config& c) {
         c.Collector.Disk.DeviceExclude = "";
         c.Collector.Filesystem.MountPointsExclude = "";
         c.Collector.Filesystem.FSTypesExclude = "";
       },
       ""},
      {"include and exclude together pass",
       [](Config& c) { c.Collector.Disk.DeviceInclude = "^sd[a-z]$"; }, ""},
      {"disabled collectors are judged too",
       [](Config& c) {
         c.Collector.Disk.Enabled = false;
         c.Collector.Disk.DeviceExclude = "(";
       },
       p + "disk: [validation] invalid device_exclude regex: missing ): ("},
      {"first failure of the disk section only",
       [](Config& c) {
         c.Collector.Disk.DeviceExclude = "(";
         c.Collector.Disk.DeviceInclude = "(";
       },
       p + "disk: [validation] invalid device_exclude regex: missing ): ("},
      {"disk and filesystem together",
       [](Config& c) {
         c.Collector.Disk.DeviceInclude = "(";
         c.Collector.Filesystem.FSTypesExclude = ")";
       },
       "[validation] collector configuration: [system] multiple errors occurred:\n"
       "[validation] disk: [validation] invalid device_include regex: missing ): (\n"
       "[validation] filesystem: [validation] invalid fs_types_exclude regex: unexpected ): )"},
  });
}

TEST(ValidateTest, Cache) {
  const std::string p = "[validation] cache configuration: [validation] ";
  runCases({
      {"zero size", [](Config& c) { c.Cache.MaxSizeMB = 0; }, p + "max_size_mb must be positive"},
      {"zero size of a disabled cache",
       [](Config& c) {
         c.Cache.Enabled = false;
         c.Cache.MaxSizeMB = 0;
       },
       p + "max_size_mb must be positive"},
      {"size bounds", [](Config& c) { c.Cache.MaxSizeMB = 1; }, ""},
      {"size upper bound", [](Config& c) { c.Cache.MaxSizeMB = 10000; }, ""},
      {"size over", [](Config& c) { c.Cache.MaxSizeMB = 10001; },
       p + "max_size_mb cannot exceed 10000 MB"},
      {"zero retry interval", [](Config& c) { c.Cache.RetryIntervalSeconds = 0; },
       p + "retry_interval_seconds must be positive"},
      {"retry interval bounds",
       [](Config& c) {
         c.Cache.RetryIntervalSeconds = 3600;
         c.Cache.MaxRetryAttempts = 0;
       },
       ""},
      {"retry interval over", [](Config& c) { c.Cache.RetryIntervalSeconds = 3601; },
       p + "retry_interval_seconds cannot exceed 3600 seconds (1 hour)"},
      {"negative attempts", [](Config& c) { c.Cache.MaxRetryAttempts = -1; },
       p + "max_retry_attempts cannot be negative"},
      {"attempts bound", [](Config& c) { c.Cache.MaxRetryAttempts = 1000; }, ""},
      {"attempts over", [](Config& c) { c.Cache.MaxRetryAttempts = 1001; },
       p + "max_retry_attempts cannot exceed 1000"},
      {"backup without a path",
       [](Config& c) {
         c.Cache.DiskBackup.Enabled = true;
         c.Cache.DiskBackup.Path = "";
       },
       p + "disk_backup: [validation] path is required when disk backup is enabled"},
      {"relative path of a disabled backup",
       [](Config& c) { c.Cache.DiskBackup.Path = "var/cache"; },
       p + "disk_backup: [validation] disk backup path must be absolute"},
      {"empty path of a disabled backup", [](Config& c) { c.Cache.DiskBackup.Path = ""; }, ""},
      {"first failure only",
       [](Config& c) {
         c.Cache.MaxSizeMB = 0;
         c.Cache.DiskBackup.Path = "rel";
       },
       p + "max_size_mb must be positive"},
  });
}

TEST(ValidateTest, MetricsPrefix) {
  const std::string p = "[validation] metrics_prefix: [validation] ";
  const std::string chars = p +
                            "metrics_prefix must contain only alphanumeric characters and "
                            "underscores, and start with a letter or underscore";
  runCases({
      {"a_", [](Config& c) { c.MetricsPrefix = "a_"; }, ""},
      {"__", [](Config& c) { c.MetricsPrefix = "__"; }, ""},
      {"capitals and digits", [](Config& c) { c.MetricsPrefix = "Node_2_"; }, ""},
      {"empty", [](Config& c) { c.MetricsPrefix = ""; }, p + "metrics_prefix cannot be empty"},
      {"abc", [](Config& c) { c.MetricsPrefix = "abc"; },
       p + "metrics_prefix must end with underscore"},
      {"1abc_", [](Config& c) { c.MetricsPrefix = "1abc_"; }, chars},
      {"my-prefix_", [](Config& c) { c.MetricsPrefix = "my-prefix_"; }, chars},
      {"lone underscore", [](Config& c) { c.MetricsPrefix = "_"; }, chars},
      {"non-ASCII letter", [](Config& c) { c.MetricsPrefix = "caf\xC3\xA9_"; }, chars},
  });
}

TEST(ValidateTest, ProblemsOfSeveralSectionsAreCombinedInOrder) {
  runCases({
      {"level verbose and a negative retry limit",
       [](Config& c) {
         c.Log.Level = "verbose";
         c.Cache.MaxRetryAttempts = -1;
       },
       "[system] multiple errors occurred:\n"
       "[validation] log configuration: [validation] invalid log level: verbose (valid: debug, "
       "info, warn, error, fatal, panic)\n"
       "[validation] cache configuration: [validation] max_retry_attempts cannot be negative"},
      {"all six sections",
       [](Config& c) {
         c.MetricsPrefix = "x";
         c.Cache.MaxSizeMB = 0;
         c.Collector.Disk.DeviceExclude = "(";
         c.Send.Interval = nanoseconds(0);
         c.Varnholt.URL = "";
         c.Log.Format = "xml";
       },
       "[system] multiple errors occurred:\n"
       "[validation] log configuration: [validation] invalid log format: xml (valid: json, fmt)\n"
       "[validation] varnholt configuration: [validation] url cannot be empty\n"
       "[validation] send configuration: [validation] interval must be positive\n"
       "[validation] collector configuration: [validation] disk: [validation] invalid "
       "device_exclude regex: missing ): (\n"
       "[validation] cache configuration: [validation] max_size_mb must be positive\n"
       "[validation] metrics_prefix: [validation] metrics_prefix must end with underscore"},
  });
}

// The typed errors keep their causes reachable: a caller can find the section's own message.
TEST(ValidateTest, SectionErrorWrapsTheCheckError) {
  Config c = DefaultConfig();
  c.Send.Interval = nanoseconds(0);
  Error err = c.Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.findHalvern()->message(), "send configuration");
  Error inner = err.cause();
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner.text(), "[validation] interval must be positive");
  EXPECT_FALSE(inner.cause());
}

}  // namespace
}  // namespace halvern
