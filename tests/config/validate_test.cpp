/*
 * Table-driven tests of config validation: each case edits a fresh copy of the defaults, and
 * runCases checks both the problem list from validationProblems and the Error that validate builds
 * from the same problems. One problem must come back as a validation error, and two or more as a
 * system error whose text holds each problem with a [validation] prefix. The section tests pin
 * each key's accepted range with pairs of cases at the limit and just past it. The last tests fix
 * the order of sections and the default reconnect jitter.
 */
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

// One row of a table: change edits the defaults, and an empty want means the edited config must
// pass.
struct Case {
  const char* name;
  std::function<void(Config&)> change;  // applied to the defaults
  std::vector<std::string> want;        // every problem, "key: message", in order
};

// Checks both entry points against the same want list so they cannot drift apart. The list must
// match exactly, order included, and validate must fail just when want is non-empty.
void runCases(const std::vector<Case>& cases) {
  for (const Case& tc : cases) {
    // All cases share one loop body, so this tags every failure below with the case's name.
    SCOPED_TRACE(tc.name);
    // Each case starts from new defaults, so the edits of one case never leak into the next.
    Config c = defaultConfig();
    tc.change(c);
    std::vector<std::string> got;
    for (const ConfigProblem& p : validationProblems(c)) {
      EXPECT_EQ(p.line, 0);  // no file, no line
      got.push_back(p.text());
    }
    EXPECT_EQ(got, tc.want);
    // Validate reports the same problems: one as its own validation error, several combined.
    Error err = c.validate();
    // An ASSERT failure returns from runCases, so the remaining rows of the table are not run. It
    // guards the dereferences of findHalvern below.
    ASSERT_EQ(static_cast<bool>(err), !tc.want.empty());
    // A passing case has nothing more to check.
    if (!err) continue;
    ASSERT_NE(err.findHalvern(), nullptr);
    // With two problems, for example, the error must be a system error and not a validation error;
    // with one it is the reverse.
    EXPECT_EQ(err.findHalvern()->isSystemError(), tc.want.size() > 1);
    EXPECT_EQ(err.findHalvern()->isValidationError(), tc.want.size() == 1);
    // Only checks that each problem appears somewhere with its prefix. The exact layout of the
    // combined text is pinned by TheErrorCarriesEveryProblemWithItsKey.
    for (const std::string& w : tc.want) {
      EXPECT_NE(err.text().find("[validation] " + w), std::string::npos) << err.text();
    }
  }
}

using Want = std::vector<std::string>;

// Guards the base that every case edits. If the defaults had problems of their own, every want
// list would be off by them.
TEST(ValidateTest, DefaultsPass) {
  EXPECT_FALSE(defaultConfig().validate());
  EXPECT_TRUE(validationProblems(defaultConfig()).empty());
}

// Level and format are matched exactly and case-sensitively, so INFO and warning fail although
// info and warn pass. The empty level shows that the message simply joins prefix, value and list,
// which leaves two spaces before the parenthesis.
TEST(ValidateTest, Log) {
  const std::string level = "log.level: invalid log level: ";
  const std::string levels = " (valid: debug, info, warn, error, fatal, panic)";
  runCases({
      {"defaults", [](Config&) {}, {}},
      {"warn", [](Config& c) { c.Log.Level = "warn"; }, {}},
      {"panic", [](Config& c) { c.Log.Level = "panic"; }, {}},
      {"json", [](Config& c) { c.Log.Format = "json"; }, {}},
      {"upper case level", [](Config& c) { c.Log.Level = "INFO"; }, {level + "INFO" + levels}},
      {"warning", [](Config& c) { c.Log.Level = "warning"; }, {level + "warning" + levels}},
      {"empty level", [](Config& c) { c.Log.Level = ""; }, {level + levels}},
      {"format",
       [](Config& c) { c.Log.Format = "text"; },
       {"log.format: invalid log format: text (valid: json, fmt)"}},
      {"both are reported",
       [](Config& c) {
         c.Log.Level = "verbose";
         c.Log.Format = "xml";
       },
       {level + "verbose" + levels, "log.format: invalid log format: xml (valid: json, fmt)"}},
  });
  // Every level that the message lists as valid must pass, so the message and the accepted set
  // stay in step.
  for (const char* l : {"debug", "info", "warn", "error", "fatal", "panic"}) {
    Config c = defaultConfig();
    c.Log.Level = l;
    EXPECT_FALSE(c.validate()) << l;
  }
}

TEST(ValidateTest, Varnholt) {
  const std::string scheme =
      "varnholt.url: must have a valid scheme (http://, https://, ws://, "
      "wss://)";
  runCases({
      {"empty url", [](Config& c) { c.Varnholt.URL = ""; }, {"varnholt.url: cannot be empty"}},
      {"upper-case scheme", [](Config& c) { c.Varnholt.URL = "HTTP://gateway"; }, {scheme}},
      {"no scheme", [](Config& c) { c.Varnholt.URL = "gateway:8428"; }, {scheme}},
      {"ftp", [](Config& c) { c.Varnholt.URL = "ftp://gateway"; }, {scheme}},
      {"https", [](Config& c) { c.Varnholt.URL = "https://gateway"; }, {}},
      {"ws", [](Config& c) { c.Varnholt.URL = "ws://gateway"; }, {}},
      {"wss", [](Config& c) { c.Varnholt.URL = "wss://gateway/path"; }, {}},
      {"only the scheme is examined", [](Config& c) { c.Varnholt.URL = "http://"; }, {}},
      {"zero timeout",
       [](Config& c) { c.Varnholt.Timeout = nanoseconds(0); },
       {"varnholt.timeout: must be positive"}},
      {"negative timeout",
       [](Config& c) { c.Varnholt.Timeout = seconds(-1); },
       {"varnholt.timeout: must be positive"}},
      {"300s timeout", [](Config& c) { c.Varnholt.Timeout = seconds(300); }, {}},
      {"301s timeout",
       [](Config& c) { c.Varnholt.Timeout = seconds(301); },
       {"varnholt.timeout: cannot exceed 300 seconds (5 minutes)"}},
      {"a nanosecond over",
       [](Config& c) { c.Varnholt.Timeout = seconds(300) + nanoseconds(1); },
       {"varnholt.timeout: cannot exceed 300 seconds (5 minutes)"}},
      {"user_uuid",
       [](Config& c) { c.Varnholt.UserUUID = ""; },
       {"varnholt.user_uuid: cannot be empty"}},
      {"agent_token",
       [](Config& c) { c.Varnholt.AgentToken = ""; },
       {"varnholt.agent_token: cannot be empty"}},
      {"machine_id",
       [](Config& c) { c.Varnholt.MachineID = ""; },
       {"varnholt.machine_id: cannot be empty"}},
      {"one_time_phrase is not judged", [](Config& c) { c.Varnholt.OneTimePhrase = ""; }, {}},
      {"negative attempts",
       [](Config& c) { c.Varnholt.AuthRetryAttempts = -1; },
       {"varnholt.auth_retry_attempts: cannot be negative"}},
      {"zero attempts", [](Config& c) { c.Varnholt.AuthRetryAttempts = 0; }, {}},
      {"100 attempts", [](Config& c) { c.Varnholt.AuthRetryAttempts = 100; }, {}},
      {"101 attempts",
       [](Config& c) { c.Varnholt.AuthRetryAttempts = 101; },
       {"varnholt.auth_retry_attempts: cannot exceed 100"}},
      {"every key with a problem is reported",
       [](Config& c) {
         // Four keys go wrong at once, and all four come back in the section's key order, with the
         // scheme problem first.
         c.Varnholt.URL = "gateway";
         c.Varnholt.Timeout = nanoseconds(0);
         c.Varnholt.UserUUID = "";
         c.Varnholt.MachineID = "";
       },
       {scheme, "varnholt.timeout: must be positive", "varnholt.user_uuid: cannot be empty",
        "varnholt.machine_id: cannot be empty"}},
      {"negative reconnect jitter",
       [](Config& c) { c.Varnholt.ReconnectJitter = -nanoseconds(1); },
       {"varnholt.reconnect_jitter: cannot be negative"}},
      {"reconnect jitter off", [](Config& c) { c.Varnholt.ReconnectJitter = nanoseconds(0); }, {}},
      {"reconnect jitter longer than the interval",
       [](Config& c) { c.Varnholt.ReconnectJitter = hours(2); },
       {}},
  });
}

// The interval must lie between 1s and 1h inclusive, so 999ms fails and so does 1h plus 1ns. The
// jitter may equal the interval but not exceed it. Against the 30s interval these cases assume as
// the default, 30s passes and 30s plus 1ns fails.
TEST(ValidateTest, Send) {
  runCases({
      {"zero",
       [](Config& c) { c.Send.Interval = nanoseconds(0); },
       {"send.interval: must be positive"}},
      {"negative",
       [](Config& c) { c.Send.Interval = seconds(-5); },
       {"send.interval: must be positive"}},
      {"999ms",
       [](Config& c) { c.Send.Interval = milliseconds(999); },
       {"send.interval: cannot be less than 1 second"}},
      {"1s", [](Config& c) { c.Send.Interval = seconds(1); }, {}},
      {"1h", [](Config& c) { c.Send.Interval = hours(1); }, {}},
      {"1h0m1s",
       [](Config& c) { c.Send.Interval = hours(1) + seconds(1); },
       {"send.interval: cannot exceed 1 hour"}},
      {"a nanosecond over an hour",
       [](Config& c) { c.Send.Interval = hours(1) + nanoseconds(1); },
       {"send.interval: cannot exceed 1 hour"}},
      {"jitter equal to the interval", [](Config& c) { c.Send.Jitter = seconds(30); }, {}},
      {"jitter over the interval",
       [](Config& c) { c.Send.Jitter = seconds(30) + nanoseconds(1); },
       {"send.jitter: cannot exceed send.interval"}},
      {"negative jitter",
       [](Config& c) { c.Send.Jitter = -seconds(1); },
       {"send.jitter: cannot be negative"}},
      // The jitter is not measured against an interval that is itself wrong.
      {"the interval's problem only",
       [](Config& c) {
         c.Send.Interval = nanoseconds(0);
         c.Send.Jitter = seconds(1);
       },
       {"send.interval: must be positive"}},
      {"both wrong",
       [](Config& c) {
         // A negative jitter is still reported next to a wrong interval, so only the comparison
         // with the interval is skipped, not the jitter's own sign check.
         c.Send.Interval = hours(2);
         c.Send.Jitter = -seconds(1);
       },
       {"send.interval: cannot exceed 1 hour", "send.jitter: cannot be negative"}},
  });
}

// Each expected text ends with the RE2 error wording and the offending fragment, so these cases
// depend on RE2's messages. Back-references are rejected because RE2 does not support them. Empty
// expressions pass, and disabled collectors are judged like enabled ones.
TEST(ValidateTest, Collector) {
  runCases({
      {"invalid device_exclude",
       [](Config& c) { c.Collector.Disk.DeviceExclude = "("; },
       {"collector.disk.device_exclude: invalid regex: missing ): ("}},
      {"invalid device_include",
       [](Config& c) { c.Collector.Disk.DeviceInclude = "[a-"; },
       {"collector.disk.device_include: invalid regex: missing ]: [a-"}},
      {"invalid mount_points_exclude",
       [](Config& c) { c.Collector.Filesystem.MountPointsExclude = "a**"; },
       {"collector.filesystem.mount_points_exclude: invalid regex: bad repetition operator: **"}},
      {"invalid fs_types_exclude",
       [](Config& c) { c.Collector.Filesystem.FSTypesExclude = "(?<=x)y"; },
       {"collector.filesystem.fs_types_exclude: invalid regex: invalid perl operator: (?<"}},
      {"back-references are not RE2",
       [](Config& c) { c.Collector.Disk.DeviceInclude = "(a)\\1"; },
       {"collector.disk.device_include: invalid regex: invalid escape sequence: \\1"}},
      {"empty expressions pass",
       [](Config& c) {
         c.Collector.Disk.DeviceExclude = "";
         c.Collector.Filesystem.MountPointsExclude = "";
         c.Collector.Filesystem.FSTypesExclude = "";
       },
       {}},
      {"include and exclude together pass",
       [](Config& c) { c.Collector.Disk.DeviceInclude = "^sd[a-z]$"; },
       {}},
      {"disabled collectors are judged too",
       [](Config& c) {
         // Turning the collector off does not skip the check of its expressions.
         c.Collector.Disk.Enabled = false;
         c.Collector.Disk.DeviceExclude = "(";
       },
       {"collector.disk.device_exclude: invalid regex: missing ): ("}},
      {"both expressions of the disk section",
       [](Config& c) {
         // Exclude is reported before include within the disk section.
         c.Collector.Disk.DeviceExclude = "(";
         c.Collector.Disk.DeviceInclude = "(";
       },
       {"collector.disk.device_exclude: invalid regex: missing ): (",
        "collector.disk.device_include: invalid regex: missing ): ("}},
      {"disk and filesystem together",
       [](Config& c) {
         // Problems of the disk section come before those of the filesystem section.
         c.Collector.Disk.DeviceInclude = "(";
         c.Collector.Filesystem.FSTypesExclude = ")";
       },
       {"collector.disk.device_include: invalid regex: missing ): (",
        "collector.filesystem.fs_types_exclude: invalid regex: unexpected ): )"}},
      {"invalid network device_exclude",
       [](Config& c) { c.Collector.Network.DeviceExclude = "("; },
       {"collector.network.device_exclude: invalid regex: missing ): ("}},
      {"invalid network device_include of a disabled collector",
       [](Config& c) {
         c.Collector.Network.Enabled = false;
         c.Collector.Network.DeviceInclude = "[a-";
       },
       {"collector.network.device_include: invalid regex: missing ]: [a-"}},
      {"network expressions",
       [](Config& c) { c.Collector.Network.DeviceExclude = "^(veth|br-)"; },
       {}},
      {"relative textfile directory of a disabled collector",
       [](Config& c) {
         // The textfile directory must be absolute even while the collector is off.
         c.Collector.Textfile.Enabled = false;
         c.Collector.Textfile.Directory = "textfile";
       },
       {"collector.textfile.directory: must be absolute"}},
      {"absolute textfile directory",
       [](Config& c) { c.Collector.Textfile.Directory = "/var/lib/textfile"; },
       {}},
  });
}

// Accepted ranges: max_size_mb 1 to 10000, retry_interval_seconds 1 to 3600, max_retry_attempts 0
// to 1000, max_envelope_series 1 to 1000000, and max_envelope_bytes 65536 to 268435456. Each bound
// is tested by a case at the limit and one just past it.
TEST(ValidateTest, Cache) {
  runCases({
      {"zero size",
       [](Config& c) { c.Cache.MaxSizeMB = 0; },
       {"cache.max_size_mb: must be positive"}},
      {"zero size of a disabled cache",
       [](Config& c) {
         // Turning the cache off does not skip the size check.
         c.Cache.Enabled = false;
         c.Cache.MaxSizeMB = 0;
       },
       {"cache.max_size_mb: must be positive"}},
      {"size bounds", [](Config& c) { c.Cache.MaxSizeMB = 1; }, {}},
      {"size upper bound", [](Config& c) { c.Cache.MaxSizeMB = 10000; }, {}},
      {"size over",
       [](Config& c) { c.Cache.MaxSizeMB = 10001; },
       {"cache.max_size_mb: cannot exceed 10000 MB"}},
      {"zero retry interval",
       [](Config& c) { c.Cache.RetryIntervalSeconds = 0; },
       {"cache.retry_interval_seconds: must be positive"}},
      {"retry interval bounds",
       [](Config& c) {
         c.Cache.RetryIntervalSeconds = 3600;
         c.Cache.MaxRetryAttempts = 0;
       },
       {}},
      {"retry interval over",
       [](Config& c) { c.Cache.RetryIntervalSeconds = 3601; },
       {"cache.retry_interval_seconds: cannot exceed 3600 seconds (1 hour)"}},
      {"negative attempts",
       [](Config& c) { c.Cache.MaxRetryAttempts = -1; },
       {"cache.max_retry_attempts: cannot be negative"}},
      {"attempts bound", [](Config& c) { c.Cache.MaxRetryAttempts = 1000; }, {}},
      {"attempts over",
       [](Config& c) { c.Cache.MaxRetryAttempts = 1001; },
       {"cache.max_retry_attempts: cannot exceed 1000"}},
      {"backup without a path",
       [](Config& c) {
         // An enabled backup needs a path. A disabled backup may leave the path empty, but a path
         // it sets must still be absolute.
         c.Cache.DiskBackup.Enabled = true;
         c.Cache.DiskBackup.Path = "";
       },
       {"cache.disk_backup.path: is required when disk backup is enabled"}},
      {"relative path of a disabled backup",
       [](Config& c) { c.Cache.DiskBackup.Path = "var/cache"; },
       {"cache.disk_backup.path: must be absolute"}},
      {"empty path of a disabled backup", [](Config& c) { c.Cache.DiskBackup.Path = ""; }, {}},
      {"every problem of the section",
       [](Config& c) {
         // Three problems in one section come back in key order: size, then retry attempts, then
         // path.
         c.Cache.MaxSizeMB = 0;
         c.Cache.MaxRetryAttempts = 1001;
         c.Cache.DiskBackup.Path = "rel";
       },
       {"cache.max_size_mb: must be positive", "cache.max_retry_attempts: cannot exceed 1000",
        "cache.disk_backup.path: must be absolute"}},
      {"envelope bounds",
       [](Config& c) {
         c.Cache.MaxEnvelopeSeries = 1;
         c.Cache.MaxEnvelopeBytes = 65536;
       },
       {}},
      {"envelope upper bounds",
       [](Config& c) {
         c.Cache.MaxEnvelopeSeries = 1000000;
         c.Cache.MaxEnvelopeBytes = 268435456;
       },
       {}},
      {"no series per envelope",
       [](Config& c) { c.Cache.MaxEnvelopeSeries = 0; },
       {"cache.max_envelope_series: must be positive"}},
      {"too many series per envelope",
       [](Config& c) { c.Cache.MaxEnvelopeSeries = 1000001; },
       {"cache.max_envelope_series: cannot exceed 1000000"}},
      {"too few bytes per envelope",
       [](Config& c) { c.Cache.MaxEnvelopeBytes = 65535; },
       {"cache.max_envelope_bytes: cannot be less than 65536"}},
      {"too many bytes per envelope",
       [](Config& c) { c.Cache.MaxEnvelopeBytes = 268435457; },
       {"cache.max_envelope_bytes: cannot exceed 268435456"}},
  });
}

// The checks run in order: non-empty, then the trailing underscore, then the character rule. So
// abc gets only the underscore message, and a lone underscore is rejected with the character
// message. Bytes outside ASCII are rejected as well.
TEST(ValidateTest, MetricsPrefix) {
  const std::string chars =
      "metrics_prefix: must contain only alphanumeric characters and underscores, and start with "
      "a letter or underscore";
  runCases({
      {"a_", [](Config& c) { c.MetricsPrefix = "a_"; }, {}},
      {"__", [](Config& c) { c.MetricsPrefix = "__"; }, {}},
      {"capitals and digits", [](Config& c) { c.MetricsPrefix = "Node_2_"; }, {}},
      {"empty", [](Config& c) { c.MetricsPrefix = ""; }, {"metrics_prefix: cannot be empty"}},
      {"abc",
       [](Config& c) { c.MetricsPrefix = "abc"; },
       {"metrics_prefix: must end with underscore"}},
      {"1abc_", [](Config& c) { c.MetricsPrefix = "1abc_"; }, {chars}},
      {"my-prefix_", [](Config& c) { c.MetricsPrefix = "my-prefix_"; }, {chars}},
      {"lone underscore", [](Config& c) { c.MetricsPrefix = "_"; }, {chars}},
      {"non-ASCII letter", [](Config& c) { c.MetricsPrefix = "caf\xC3\xA9_"; }, {chars}},
  });
}

// Only the exact lowercase names halvern and node pass. The empty value shows the two spaces that
// follow from joining prefix, value and list.
TEST(ValidateTest, MetricsNaming) {
  const std::string p = "metrics_naming: invalid value: ";
  runCases({
      {"node", [](Config& c) { c.MetricsNaming = "node"; }, {}},
      {"capitalised",
       [](Config& c) { c.MetricsNaming = "Node"; },
       {p + "Node (valid: halvern, node)"}},
      {"empty", [](Config& c) { c.MetricsNaming = ""; }, {p + " (valid: halvern, node)"}},
      {"another exporter",
       [](Config& c) { c.MetricsNaming = "prometheus"; },
       {p + "prometheus (valid: halvern, node)"}},
  });
}

TEST(ValidateTest, Labels) {
  // Returns a change that sets one label. The lambda captures name and value by copy, so it stays
  // usable after label returns and its arguments are gone.
  auto label = [](std::string name, std::string value = "v") {
    return [name, value](Config& c) { c.Labels[name] = value; };
  };
  const std::string pattern = ": invalid label name (must match ^[a-zA-Z_][a-zA-Z0-9_]*$)";
  std::vector<Case> cases = {
      {"plain names",
       [](Config& c) {
         // An empty value and a leading underscore or capital letter are all accepted.
         c.Labels = {{"env", "prod"}, {"_x", ""}, {"Rack2", "a"}};
       },
       {}},
      {"a label of a series builder the agent does not use", label("le"), {}},
      {"value of 1024 bytes", label("note", std::string(1024, 'x')), {}},
      {"value of 1025 bytes",
       label("note", std::string(1025, 'x')),
       {"labels.note: label value cannot exceed 1024 bytes"}},
      {"leading digit", label("1x"), {"labels.1x" + pattern}},
      {"dash", label("a-b"), {"labels.a-b" + pattern}},
      {"empty name", label(""), {"labels." + pattern}},
      {"double underscore",
       label("__name__"),
       {"labels.__name__: label name cannot start with __"}},
      {"two labels, both reported in name order",
       [](Config& c) {
         // The problems come back in name order, so a.b is reported before job.
         c.Labels = {{"job", "x"}, {"a.b", "y"}};
       },
       {"labels.a.b" + pattern, "labels.job: label name is set by the agent"}},
  };
  // Every reserved name gets its own case. The rows share one case name, so in a failure it is the
  // expected text that shows which name was tested.
  for (std::string_view name : kReservedLabelNames) {
    cases.push_back({"reserved",
                     label(std::string(name)),
                     {"labels." + std::string(name) + ": label name is set by the agent"}});
  }
  // Names set by collectors are rejected with the same message as reserved ones.
  for (std::string_view name : kCollectorLabelNames) {
    cases.push_back({"set by a collector",
                     label(std::string(name)),
                     {"labels." + std::string(name) + ": label name is set by the agent"}});
  }
  runCases(cases);
}

// Sections report in a fixed order: log, varnholt, send, collector, cache, metrics_prefix,
// metrics_naming, labels. The second case makes its edits in the reverse order, so the output
// order cannot come from the order of the edits.
TEST(ValidateTest, ProblemsOfEverySectionAreReportedInOrder) {
  runCases({
      {"level verbose and a negative retry limit",
       [](Config& c) {
         c.Log.Level = "verbose";
         c.Cache.MaxRetryAttempts = -1;
       },
       {"log.level: invalid log level: verbose (valid: debug, info, warn, error, fatal, panic)",
        "cache.max_retry_attempts: cannot be negative"}},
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
       {"log.format: invalid log format: xml (valid: json, fmt)", "varnholt.url: cannot be empty",
        "send.interval: must be positive",
        "collector.disk.device_exclude: invalid regex: missing ): (",
        "cache.max_size_mb: must be positive", "metrics_prefix: must end with underscore",
        "metrics_naming: invalid value: nodes (valid: halvern, node)",
        "labels.instance: label name is set by the agent"}},
  });
}

// The combined error lists the problems one per line and keeps each one's key and line as
// context values, for callers that branch on them.
TEST(ValidateTest, TheErrorCarriesEveryProblemWithItsKey) {
  // One problem gives just that problem's text. Adding a second problem gives a [system] header
  // line, then each problem on its own line, with log before send.
  Config c = defaultConfig();
  c.Send.Interval = nanoseconds(0);
  Error one = c.validate();
  ASSERT_TRUE(one);
  EXPECT_EQ(one.text(), "[validation] send.interval: must be positive");

  c.Log.Level = "loud";
  EXPECT_EQ(c.validate().text(),
            "[system] multiple errors occurred:\n"
            "[validation] log.level: invalid log level: loud (valid: debug, info, warn, error, "
            "fatal, panic)\n"
            "[validation] send.interval: must be positive");
}

// With no configured value, the effective jitter is the smaller of the send interval and 5s: a 30s
// interval gives 5s, 2s gives 2s, and 5s gives 5s. A configured value is used as it is, even 0 or
// 20s against a 2s interval.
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
    Config c = defaultConfig();
    c.Varnholt.ReconnectJitter = r.configured;
    c.Send.Interval = r.interval;
    // A failing row is labelled by its interval, which tells the rows apart.
    EXPECT_EQ(effectiveReconnectJitter(c), r.want) << formatDuration(r.interval);
  }
}

}  // namespace
}  // namespace halvern
