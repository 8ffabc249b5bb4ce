#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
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
      {"negative reconnect jitter", [](Config& c) { c.Varnholt.ReconnectJitter = -nanoseconds(1); },
       p + "reconnect_jitter cannot be negative"},
      {"reconnect jitter off", [](Config& c) { c.Varnholt.ReconnectJitter = nanoseconds(0); }, ""},
      {"reconnect jitter longer than the interval",
       [](Config& c) { c.Varnholt.ReconnectJitter = hours(2); }, ""},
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
      {"jitter equal to the interval", [](Config& c) { c.Send.Jitter = seconds(30); }, ""},
      {"jitter over the interval", [](Config& c) { c.Send.Jitter = seconds(30) + nanoseconds(1); },
       p + "jitter cannot exceed interval"},
      {"negative jitter", [](Config& c) { c.Send.Jitter = -seconds(1); },
       p + "jitter cannot be negative"},
      {"the interval is judged first",
       [](Config& c) {
         c.Send.Interval = nanoseconds(0);
         c.Send.Jitter = seconds(1);
       },
       p + "interval must be positive"},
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
      {"invalid network device_exclude", [](Config& c) { c.Collector.Network.DeviceExclude = "("; },
       p + "network: [validation] invalid device_exclude regex: missing ): ("},
      {"invalid network device_include of a disabled collector",
       [](Config& c) {
         c.Collector.Network.Enabled = false;
         c.Collector.Network.DeviceInclude = "[a-";
       },
       p + "network: [validation] invalid device_include regex: missing ]: [a-"},
      {"network expressions", [](Config& c) { c.Collector.Network.DeviceExclude = "^(veth|br-)"; },
       ""},
      {"relative textfile directory of a disabled collector",
       [](Config& c) {
         c.Collector.Textfile.Enabled = false;
         c.Collector.Textfile.Directory = "textfile";
       },
       p + "textfile: [validation] textfile directory must be absolute"},
      {"absolute textfile directory",
       [](Config& c) { c.Collector.Textfile.Directory = "/var/lib/textfile"; }, ""},
      {"network and textfile together",
       [](Config& c) {
         c.Collector.Network.DeviceInclude = "(";
         c.Collector.Textfile.Directory = "./prom";
       },
       "[validation] collector configuration: [system] multiple errors occurred:\n"
       "[validation] network: [validation] invalid device_include regex: missing ): (\n"
       "[validation] textfile: [validation] textfile directory must be absolute"},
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
      {"envelope bounds",
       [](Config& c) {
         c.Cache.MaxEnvelopeSeries = 1;
         c.Cache.MaxEnvelopeBytes = 65536;
       },
       ""},
      {"envelope upper bounds",
       [](Config& c) {
         c.Cache.MaxEnvelopeSeries = 1000000;
         c.Cache.MaxEnvelopeBytes = 268435456;
       },
       ""},
      {"no series per envelope", [](Config& c) { c.Cache.MaxEnvelopeSeries = 0; },
       p + "max_envelope_series must be positive"},
      {"too many series per envelope", [](Config& c) { c.Cache.MaxEnvelopeSeries = 1000001; },
       p + "max_envelope_series cannot exceed 1000000"},
      {"too few bytes per envelope", [](Config& c) { c.Cache.MaxEnvelopeBytes = 65535; },
       p + "max_envelope_bytes cannot be less than 65536"},
      {"too many bytes per envelope", [](Config& c) { c.Cache.MaxEnvelopeBytes = 268435457; },
       p + "max_envelope_bytes cannot exceed 268435456"},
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

TEST(ValidateTest, MetricsNaming) {
  const std::string p = "[validation] metrics_naming: [validation] invalid metrics_naming: ";
  runCases({
      {"node", [](Config& c) { c.MetricsNaming = "node"; }, ""},
      {"capitalised", [](Config& c) { c.MetricsNaming = "Node"; },
       p + "Node (valid: halvern, node)"},
      {"empty", [](Config& c) { c.MetricsNaming = ""; }, p + " (valid: halvern, node)"},
      {"another exporter", [](Config& c) { c.MetricsNaming = "prometheus"; },
       p + "prometheus (valid: halvern, node)"},
  });
}

TEST(ValidateTest, Labels) {
  const std::string p = "[validation] labels configuration: [validation] ";
  auto label = [](std::string name, std::string value = "v") {
    return [name, value](Config& c) { c.Labels[name] = value; };
  };
  std::vector<Case> cases = {
      {"plain names",
       [](Config& c) {
         c.Labels = {{"env", "prod"}, {"_x", ""}, {"Rack2", "a"}};
       },
       ""},
      {"a label of a series builder the agent does not use", label("le"), ""},
      {"value of 1024 bytes", label("note", std::string(1024, 'x')), ""},
      {"value of 1025 bytes", label("note", std::string(1025, 'x')),
       p + "label value cannot exceed 1024 bytes: note"},
      {"leading digit", label("1x"),
       p + "invalid label name: 1x (must match ^[a-zA-Z_][a-zA-Z0-9_]*$)"},
      {"dash", label("a-b"), p + "invalid label name: a-b (must match ^[a-zA-Z_][a-zA-Z0-9_]*$)"},
      {"empty name", label(""), p + "invalid label name:  (must match ^[a-zA-Z_][a-zA-Z0-9_]*$)"},
      {"double underscore", label("__name__"), p + "label name cannot start with __: __name__"},
      {"two labels, both reported in name order",
       [](Config& c) {
         c.Labels = {{"job", "x"}, {"a.b", "y"}};
       },
       "[validation] labels configuration: [system] multiple errors occurred:\n"
       "[validation] invalid label name: a.b (must match ^[a-zA-Z_][a-zA-Z0-9_]*$)\n"
       "[validation] label name is set by the agent: job"},
  };
  for (std::string_view name : kReservedLabelNames) {
    cases.push_back({"reserved", label(std::string(name)),
                     p + "label name is set by the agent: " + std::string(name)});
  }
  for (std::string_view name : kCollectorLabelNames) {
    cases.push_back({"set by a collector", label(std::string(name)),
                     p + "label name is set by the agent: " + std::string(name)});
  }
  runCases(cases);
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
      {"all eight sections",
       [](Config& c) {
         c.Labels = {{"instance", "x"}};
         c.MetricsNaming = "nodes";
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
       "[validation] metrics_prefix: [validation] metrics_prefix must end with underscore\n"
       "[validation] metrics_naming: [validation] invalid metrics_naming: nodes (valid: halvern, "
       "node)\n"
       "[validation] labels configuration: [validation] label name is set by the agent: "
       "instance"},
  });
}

// One entry per problem, nested collections taken apart, each wrapped as Validate wraps it.
TEST(ValidateTest, ValidationProblemsListsEachProblemOnItsOwn) {
  Config c = DefaultConfig();
  EXPECT_TRUE(ValidationProblems(c).empty());
  c.Log.Level = "loud";
  c.Collector.Disk.DeviceExclude = "(";
  c.Collector.Network.DeviceInclude = "(";
  c.Labels = {{"1a", "x"}, {"job", "y"}};
  std::vector<std::string> got;
  for (const Error& err : ValidationProblems(c)) {
    EXPECT_TRUE(err.findHalvern()->IsValidationError()) << err.text();
    got.push_back(err.text());
  }
  const std::string collector = "[validation] collector configuration: [validation] ";
  const std::string labels = "[validation] labels configuration: [validation] ";
  EXPECT_EQ(got, (std::vector<std::string>{
                     "[validation] log configuration: [validation] invalid log level: loud (valid: "
                     "debug, info, warn, error, fatal, panic)",
                     collector + "disk: [validation] invalid device_exclude regex: missing ): (",
                     collector + "network: [validation] invalid device_include regex: missing ): (",
                     labels + "invalid label name: 1a (must match ^[a-zA-Z_][a-zA-Z0-9_]*$)",
                     labels + "label name is set by the agent: job",
                 }));
}

TEST(ValidateTest, ReconnectJitterDefaultsToTheShorterOfIntervalAndFiveSeconds) {
  struct Row {
    std::optional<Duration> configured;
    Duration interval;
    Duration want;
  };
  const Row rows[] = {
      {std::nullopt, seconds(30), seconds(5)}, {std::nullopt, seconds(2), seconds(2)},
      {std::nullopt, seconds(5), seconds(5)},  {nanoseconds(0), seconds(30), nanoseconds(0)},
      {seconds(20), seconds(2), seconds(20)},
  };
  for (const Row& r : rows) {
    Config c = DefaultConfig();
    c.Varnholt.ReconnectJitter = r.configured;
    c.Send.Interval = r.interval;
    EXPECT_EQ(effectiveReconnectJitter(c), r.want) << formatDuration(r.interval);
  }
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
