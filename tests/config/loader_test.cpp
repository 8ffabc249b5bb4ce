/*
 * Tests configuration loading: defaultConfig, loadFromYaml (which lays YAML text over a record
 * passed in), loadFromFile and loadConfig (which read a file, decode it and validate it), and
 * validationProblems. Whole records are compared through flatten, which turns a Config into
 * ordered key/text pairs; expectKeys compares those pairs index by index, so every expected table
 * must follow flatten's key order. Table-driven cases check decoded values, exact error texts with
 * line numbers, unknown and duplicate key findings, nesting and alias limits, and strict mode.
 * Other cases cover files that are missing, unreadable, not regular, empty or oversized. The
 * failure cases also check that a decode which fails leaves the record as it was passed in.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "run_unprivileged.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Every key of the file with its value as text, so whole records compare key by key and a
// mismatch names the key.
KeyValues flatten(const Config& c) {
  // b prints a bool as the words true or false, and i prints an int64 through std::to_string, so
  // negative values keep their sign, for example -5 gives "-5".
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  auto i = [](std::int64_t v) { return std::to_string(v); };
  // Two fields decide the text for system.enabled. It shows "unset" only when EnabledSet and
  // Enabled are both false. A value the file writes as false therefore shows "false", while an
  // absent key shows "unset".
  const SystemConfig& system = c.Collector.System;
  // Labels are joined into a single text in the order c.Labels yields them. The tests expect the
  // names in ascending order, for example "env=production,rack=42,region=eu-west-1".
  std::string labels;
  for (const auto& [name, value] : c.Labels) {
    // The comma goes only before the second and later pairs. No labels gives "", and {env: prod,
    // team: infra} gives "env=prod,team=infra".
    labels += (labels.empty() ? "" : ",") + name + "=" + value;
  }
  // This order fixes the order of every expected table. A new field must be added here, and at the
  // same position in HoldsEveryDefault and EveryKeyIsRead. An unset optional reconnect_jitter
  // prints "unset", so it is not confused with a zero duration.
  return {
      {"log.level", c.Log.Level},
      {"log.format", c.Log.Format},
      {"varnholt.url", c.Varnholt.URL},
      {"varnholt.timeout", formatDuration(c.Varnholt.Timeout)},
      {"varnholt.user_uuid", c.Varnholt.UserUUID},
      {"varnholt.agent_token", c.Varnholt.AgentToken},
      {"varnholt.machine_id", c.Varnholt.MachineID},
      {"varnholt.one_time_phrase", c.Varnholt.OneTimePhrase},
      {"varnholt.auth_retry_attempts", i(c.Varnholt.AuthRetryAttempts)},
      {"varnholt.reconnect_jitter",
       c.Varnholt.ReconnectJitter ? formatDuration(*c.Varnholt.ReconnectJitter) : "unset"},
      {"send.interval", formatDuration(c.Send.Interval)},
      {"send.jitter", formatDuration(c.Send.Jitter)},
      {"collector.cpu.enabled", b(c.Collector.CPU.Enabled)},
      {"collector.memory.enabled", b(c.Collector.Memory.Enabled)},
      {"collector.disk.enabled", b(c.Collector.Disk.Enabled)},
      {"collector.disk.device_exclude", c.Collector.Disk.DeviceExclude},
      {"collector.disk.device_include", c.Collector.Disk.DeviceInclude},
      {"collector.filesystem.enabled", b(c.Collector.Filesystem.Enabled)},
      {"collector.filesystem.mount_points_exclude", c.Collector.Filesystem.MountPointsExclude},
      {"collector.filesystem.fs_types_exclude", c.Collector.Filesystem.FSTypesExclude},
      {"collector.network.enabled", b(c.Collector.Network.Enabled)},
      {"collector.network.device_exclude", c.Collector.Network.DeviceExclude},
      {"collector.network.device_include", c.Collector.Network.DeviceInclude},
      {"collector.system.enabled",
       !system.EnabledSet && !system.Enabled ? "unset" : b(system.Enabled)},
      {"collector.pressure.enabled", b(c.Collector.Pressure.Enabled)},
      {"collector.vmstat.enabled", b(c.Collector.Vmstat.Enabled)},
      {"collector.textfile.enabled", b(c.Collector.Textfile.Enabled)},
      {"collector.textfile.directory", c.Collector.Textfile.Directory},
      {"collector.netstat.enabled", b(c.Collector.Netstat.Enabled)},
      {"collector.sockstat.enabled", b(c.Collector.Sockstat.Enabled)},
      {"collector.softnet.enabled", b(c.Collector.Softnet.Enabled)},
      {"collector.conntrack.enabled", b(c.Collector.Conntrack.Enabled)},
      {"collector.arp.enabled", b(c.Collector.Arp.Enabled)},
      {"collector.filefd.enabled", b(c.Collector.Filefd.Enabled)},
      {"collector.entropy.enabled", b(c.Collector.Entropy.Enabled)},
      {"collector.timex.enabled", b(c.Collector.Timex.Enabled)},
      {"cache.enabled", b(c.Cache.Enabled)},
      {"cache.max_size_mb", i(c.Cache.MaxSizeMB)},
      {"cache.retry_interval_seconds", i(c.Cache.RetryIntervalSeconds)},
      {"cache.max_retry_attempts", i(c.Cache.MaxRetryAttempts)},
      {"cache.max_envelope_series", i(c.Cache.MaxEnvelopeSeries)},
      {"cache.max_envelope_bytes", i(c.Cache.MaxEnvelopeBytes)},
      {"cache.disk_backup.enabled", b(c.Cache.DiskBackup.Enabled)},
      {"cache.disk_backup.path", c.Cache.DiskBackup.Path},
      {"metrics_prefix", c.MetricsPrefix},
      {"metrics_naming", c.MetricsNaming},
      {"labels", labels},
  };
}

// The whole record is compared at once, and each mismatch is reported under its key.
void expectKeys(const Config& got, const KeyValues& want) {
  KeyValues g = flatten(got);
  // The size check is an ASSERT so that a shorter table stops the test before the loop indexes
  // past its end.
  ASSERT_EQ(g.size(), want.size());
  for (std::size_t k = 0; k < g.size(); ++k) {
    // The trace carries the expected key name, so a failure says which setting differs rather than
    // which index.
    SCOPED_TRACE(want[k].first);
    // The names are compared too, so a table whose rows are out of order fails on the name instead
    // of comparing unrelated values.
    EXPECT_EQ(g[k].first, want[k].first);
    EXPECT_EQ(g[k].second, want[k].second);
  }
}

// Gives s concatenated n times; an n of zero or less gives an empty string. It builds long scalars
// full of brackets.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// HALVERN_FIXTURES must expand to a path string at compile time; the config fixtures sit in its
// config subdirectory.
std::string fixture(const std::string& name) {
  return std::string(HALVERN_FIXTURES) + "/config/" + name;
}

// Pins the value of every default, so changing a default means changing this table on purpose.
TEST(DefaultConfigTest, HoldsEveryDefault) {
  // The regex defaults are compared verbatim; the raw string literal keeps the backslashes of \d
  // as written.
  expectKeys(
      defaultConfig(),
      {
          {"log.level", "info"},
          {"log.format", "fmt"},
          {"varnholt.url", "http://127.0.0.1:8428"},
          {"varnholt.timeout", "30s"},
          {"varnholt.user_uuid", "./.uuid"},
          {"varnholt.agent_token", "./.token"},
          {"varnholt.machine_id", "./.machine_id"},
          {"varnholt.one_time_phrase", "/etc/halvern-metric-agent/.one_time_phrase"},
          {"varnholt.auth_retry_attempts", "5"},
          {"varnholt.reconnect_jitter", "unset"},
          {"send.interval", "30s"},
          {"send.jitter", "0s"},
          {"collector.cpu.enabled", "true"},
          {"collector.memory.enabled", "true"},
          {"collector.disk.enabled", "true"},
          {"collector.disk.device_exclude",
           R"(^(z?ram|loop|fd|(h|s|v|xv)d[a-z]|nvme\d+n\d+p)\d+$)"},
          {"collector.disk.device_include", ""},
          {"collector.filesystem.enabled", "true"},
          {"collector.filesystem.mount_points_exclude",
           "^/(dev|proc|run/credentials/.+|sys|var/lib/docker/.+|var/lib/containers/storage/"
           ".+)($|/)"},
          {"collector.filesystem.fs_types_exclude",
           "^(autofs|binfmt_misc|bpf|cgroup2?|configfs|debugfs|devpts|devtmpfs|fusectl|hugetlbfs|"
           "iso9660|mqueue|nsfs|overlay|proc|procfs|pstore|rpc_pipefs|securityfs|selinuxfs|"
           "squashfs|sysfs|tracefs)$"},
          {"collector.network.enabled", "true"},
          {"collector.network.device_exclude", ""},
          {"collector.network.device_include", ""},
          {"collector.system.enabled", "unset"},
          {"collector.pressure.enabled", "true"},
          {"collector.vmstat.enabled", "true"},
          {"collector.textfile.enabled", "true"},
          {"collector.textfile.directory", ""},
          {"collector.netstat.enabled", "true"},
          {"collector.sockstat.enabled", "true"},
          {"collector.softnet.enabled", "true"},
          {"collector.conntrack.enabled", "true"},
          {"collector.arp.enabled", "true"},
          {"collector.filefd.enabled", "true"},
          {"collector.entropy.enabled", "true"},
          {"collector.timex.enabled", "true"},
          {"cache.enabled", "true"},
          {"cache.max_size_mb", "100"},
          {"cache.retry_interval_seconds", "30"},
          {"cache.max_retry_attempts", "10"},
          {"cache.max_envelope_series", "10000"},
          {"cache.max_envelope_bytes", "4194304"},
          {"cache.disk_backup.enabled", "false"},
          {"cache.disk_backup.path", "/var/halvern/metric-agent/data"},
          {"metrics_prefix", "halvern_"},
          {"metrics_naming", "halvern"},
          {"labels", ""},
      });
  // The lengths are a second check on the three long regex defaults, so a character that is lost
  // or added stands out even when the text is hard to read.
  const Config c = defaultConfig();
  EXPECT_EQ(std::string(c.Collector.Disk.DeviceExclude).size(), 50u);
  EXPECT_EQ(c.Collector.Filesystem.MountPointsExclude.size(), 88u);
  EXPECT_EQ(c.Collector.Filesystem.FSTypesExclude.size(), 188u);
}

// An empty path reads no file. ok() shows that the defaults pass validation by themselves.
TEST(LoadConfigTest, EmptyPathGivesValidatedDefaults) {
  Result<Config> c = loadConfig("");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(*c, defaultConfig());
}

TEST(LoadConfigTest, SampleConfigFileHoldsExactlyTheDefaultsAndOnlyKnownKeys) {
  // The list is seeded with a stale entry, so an empty list afterwards proves loadConfig replaced
  // the list instead of appending to it.
  std::vector<UnknownKey> unknown = {{"stale", 1}};
  // The sample config shipped with the project is reached relative to the fixtures directory.
  Result<Config> c =
      loadConfig(std::string(HALVERN_FIXTURES) + "/../../config/config.yaml", {}, &unknown);
  ASSERT_TRUE(c.ok()) << c.error().text();
  expectKeys(*c, flatten(defaultConfig()));
  // The streamed key is evaluated only when the expectation fails, and only then is the list
  // non-empty, so front() is valid there.
  EXPECT_TRUE(unknown.empty()) << unknown.front().key;
}

// The every_key fixture sets every key to a value other than its default.
TEST(LoadConfigTest, EveryKeyIsRead) {
  Result<Config> c = loadConfig(fixture("every_key.yaml"));
  ASSERT_TRUE(c.ok()) << c.error().text();
  KeyValues want = {
      {"log.level", "debug"},
      {"log.format", "json"},
      {"varnholt.url", "wss://gateway.example.net:443/ingest"},
      {"varnholt.timeout", "1m30s"},
      {"varnholt.user_uuid", "/etc/agent/uuid"},
      {"varnholt.agent_token", "/etc/agent/token"},
      {"varnholt.machine_id", "/etc/agent/machine"},
      {"varnholt.one_time_phrase", ""},
      {"varnholt.auth_retry_attempts", "0"},
      {"varnholt.reconnect_jitter", "0s"},
      {"send.interval", "1.5s"},
      {"send.jitter", "1.5s"},
      {"collector.cpu.enabled", "false"},
      {"collector.memory.enabled", "false"},
      {"collector.disk.enabled", "false"},
      {"collector.disk.device_exclude", ""},
      {"collector.disk.device_include", "^sd[a-z]$"},
      {"collector.filesystem.enabled", "false"},
      {"collector.filesystem.mount_points_exclude", "^/boot"},
      {"collector.filesystem.fs_types_exclude", R"(^tmpfs\d*$)"},
      {"collector.network.enabled", "false"},
      {"collector.network.device_exclude", "^veth"},
      {"collector.network.device_include", R"(^eth\d+$)"},
      {"collector.system.enabled", "true"},
      {"collector.pressure.enabled", "false"},
      {"collector.vmstat.enabled", "false"},
      {"collector.textfile.enabled", "false"},
      {"collector.textfile.directory", "/var/lib/halvern/textfile"},
      {"collector.netstat.enabled", "false"},
      {"collector.sockstat.enabled", "false"},
      {"collector.softnet.enabled", "false"},
      {"collector.conntrack.enabled", "false"},
      {"collector.arp.enabled", "false"},
      {"collector.filefd.enabled", "false"},
      {"collector.entropy.enabled", "false"},
      {"collector.timex.enabled", "false"},
      {"cache.enabled", "false"},
      {"cache.max_size_mb", "10000"},
      {"cache.retry_interval_seconds", "3600"},
      {"cache.max_retry_attempts", "1000"},
      {"cache.max_envelope_series", "1000000"},
      {"cache.max_envelope_bytes", "65536"},
      {"cache.disk_backup.enabled", "true"},
      {"cache.disk_backup.path", "/data/cache"},
      {"metrics_prefix", "node_"},
      {"metrics_naming", "node"},
      {"labels", "env=production,rack=42,region=eu-west-1"},
  };
  // expectKeys has already checked that want follows flatten's order, so the loop below can pair
  // rows by index.
  expectKeys(*c, want);
  // The fixture is only a full check of the decoder if no key kept its default by chance.
  KeyValues defaults = flatten(defaultConfig());
  // The loop checks each row against the default at the same index. A fixture value equal to its
  // default would pass even if the decoder ignored that key.
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_NE(want[k].second, defaults[k].second) << want[k].first;
  }
}

// partial.yaml may contain absent, null and unknown keys. Only two values differ from the
// defaults.
TEST(LoadConfigTest, AbsentNullAndUnknownKeysKeepDefaults) {
  Result<Config> c = loadConfig(fixture("partial.yaml"));
  ASSERT_TRUE(c.ok()) << c.error().text();
  Config want = defaultConfig();
  want.Collector.System.Enabled = true;
  // EnabledSet mirrors what the decoder records for a key that is written. flatten already shows
  // "true" once Enabled is true.
  want.Collector.System.EnabledSet = true;
  want.Cache.DiskBackup.Enabled = true;
  expectKeys(*c, flatten(want));
}

// A decode case: the YAML text, plus an edit that turns the defaults into the record the text
// should produce.
struct YamlCase {
  const char* name;
  std::string yaml;
  std::function<void(Config&)> change;  // applied to the defaults to give the expected record
};

// Each text is decoded onto fresh defaults and compared with the defaults after change. The lambda
// none means the text must leave every key at its default.
TEST(LoadFromYamlTest, LaysTheTextOverTheDefaults) {
  auto none = [](Config&) {};
  // The cases cover several groups. Blank or comment-only text changes nothing, and a null value
  // keeps the default while "" and 'null' are set as written. Unknown keys are ignored at any
  // depth. Scalars keep their backslashes in every quoting style. Durations accept compound,
  // fractional, negative and bare zero forms, and integers accept hexadecimal and both int64
  // extremes. Anchors, aliases and merge keys are resolved. The flow nesting case uses exactly 100
  // levels; DeepNestingIsRefusedWithoutCrashing shows that 101 levels are refused.
  const std::vector<YamlCase> cases = {
      {"empty text", "", none},
      {"only a comment", "# nothing here\n", none},
      {"empty document", "---\n...\n", none},
      {"only the interval", "send:\n  interval: 10s\n",
       [](Config& c) { c.Send.Interval = std::chrono::seconds(10); }},
      {"null url keeps the default", "varnholt:\n  url:\n", none},
      {"empty url is set", "varnholt:\n  url: \"\"\n", [](Config& c) { c.Varnholt.URL = ""; }},
      {"quoted null is a text", "log:\n  level: 'null'\n", [](Config& c) { c.Log.Level = "null"; }},
      {"null section", "log:\ncache: ~\n", none},
      {"misspelt key", "send:\n  intervall: 10s\n", none},
      {"unknown keys at every level", "extra: 1\nlog: {colour: red}\ncollector: {gpu: {a: 1}}\n",
       none},
      {"partial section", "cache:\n  enabled: false\n", [](Config& c) { c.Cache.Enabled = false; }},
      {"empty exclusion is kept empty", "collector:\n  disk:\n    device_exclude: \"\"\n",
       [](Config& c) { c.Collector.Disk.DeviceExclude = ""; }},
      {"escaped backslash in double quotes",
       "collector:\n  disk:\n    device_include: \"\\\\d+\"\n",
       [](Config& c) { c.Collector.Disk.DeviceInclude = R"(\d+)"; }},
      {"backslash in single quotes", "collector:\n  disk:\n    device_include: '\\d+'\n",
       [](Config& c) { c.Collector.Disk.DeviceInclude = R"(\d+)"; }},
      {"backslash in a plain scalar", "collector:\n  disk:\n    device_include: ^\\d+$\n",
       [](Config& c) { c.Collector.Disk.DeviceInclude = R"(^\d+$)"; }},
      {"number into a text", "metrics_prefix: 123\n", [](Config& c) { c.MetricsPrefix = "123"; }},
      {"compound duration", "varnholt:\n  timeout: 1m30s\n",
       [](Config& c) { c.Varnholt.Timeout = std::chrono::seconds(90); }},
      {"fractional duration", "send:\n  interval: 1.5h\n",
       [](Config& c) { c.Send.Interval = std::chrono::minutes(90); }},
      {"negative duration", "send:\n  interval: -1s\n",
       [](Config& c) { c.Send.Interval = std::chrono::seconds(-1); }},
      {"bare zero duration", "send:\n  interval: 0\n",
       [](Config& c) { c.Send.Interval = Duration::zero(); }},
      {"quoted zero duration", "send:\n  interval: \"0\"\n",
       [](Config& c) { c.Send.Interval = Duration::zero(); }},
      {"hexadecimal integer", "cache:\n  max_size_mb: 0x10\n",
       [](Config& c) { c.Cache.MaxSizeMB = 16; }},
      {"negative integer", "cache:\n  max_retry_attempts: -5\n",
       [](Config& c) { c.Cache.MaxRetryAttempts = -5; }},
      {"largest integer", "cache:\n  max_size_mb: 9223372036854775807\n",
       [](Config& c) { c.Cache.MaxSizeMB = std::numeric_limits<std::int64_t>::max(); }},
      {"smallest integer", "cache:\n  max_size_mb: -9223372036854775808\n",
       [](Config& c) { c.Cache.MaxSizeMB = std::numeric_limits<std::int64_t>::min(); }},
      {"flow mappings and aliases", "d: &d 10s\nsend: {interval: *d}\nvarnholt: {timeout: *d}\n",
       [](Config& c) {
         // The anchor is defined under an unknown top-level key d, yet both aliases still resolve
         // to 10s.
         c.Send.Interval = std::chrono::seconds(10);
         c.Varnholt.Timeout = std::chrono::seconds(10);
       }},
      {"only the first document", "send: {interval: 10s}\n---\nsend: {interval: 20s}\n",
       [](Config& c) { c.Send.Interval = std::chrono::seconds(10); }},
      {"tagged nulls keep the defaults",
       "varnholt:\n  url: !!null\n  timeout: !!null \"\"\n  reconnect_jitter: !!null null\n"
       "log: !!null\nlabels: !!null\ncollector: {system: {enabled: !!null}}\n",
       none},
      {"merge keys: own keys win, then earlier sources",
       "a: &a {enabled: false, device_include: '^sd', device_exclude: x}\n"
       "b: &b {device_include: '^vd', device_exclude: y}\n"
       "collector:\n  disk:\n    device_exclude: ''\n    <<: [*a, *b]\n",
       [](Config& c) {
         // The mapping's own device_exclude '' beats both sources. enabled comes only from a.
         // device_include is "^sd" and not "^vd", because the earlier source in the merge list
         // wins over b.
         c.Collector.Disk.Enabled = false;
         c.Collector.Disk.DeviceInclude = "^sd";
         c.Collector.Disk.DeviceExclude = "";
       }},
      {"a merged block merges in turn",
       "base: &base {interval: 10s}\nmid: &mid {<<: *base, jitter: 2s}\nsend:\n  <<: *mid\n",
       [](Config& c) {
         // send merges mid, which merges base in turn, so interval arrives through two levels
         // while jitter comes from mid itself.
         c.Send.Interval = std::chrono::seconds(10);
         c.Send.Jitter = std::chrono::seconds(2);
       }},
      {"merge at the top and into labels",
       "common: &common\n  metrics_naming: node\n  labels: &l {env: prod, team: infra}\n"
       "<<: *common\nlabels:\n  <<: *l\n  env: staging\n",
       [](Config& c) {
         // The top-level merge sets metrics_naming. The labels block merges env and team from &l,
         // and then its own env: staging replaces prod.
         c.MetricsNaming = "node";
         c.Labels = {{"env", "staging"}, {"team", "infra"}};
       }},
      {"a quoted << is an ordinary key", "log:\n  \"<<\": {level: debug}\n", none},
      {"labels: scalars as written, null adds nothing",
       "labels:\n  zone: 1.10\n  canary: yes\n  tier: ~\n  rack: 0x1F\n  note: \"a: b\"\n",
       [](Config& c) {
         // Label values are kept exactly as written: 1.10 stays "1.10", yes is not turned into
         // true, and 0x1F stays in hex. tier is null, so it adds no label.
         c.Labels = {{"canary", "yes"}, {"note", "a: b"}, {"rack", "0x1F"}, {"zone", "1.10"}};
       }},
      {"system enabled false is remembered as set", "collector:\n  system:\n    enabled: false\n",
       [](Config& c) { c.Collector.System.EnabledSet = true; }},
      {"system enabled null stays unset", "collector:\n  system:\n    enabled:\n", none},
      {"flow nesting up to the limit", "extra: " + std::string(100, '[') + std::string(100, ']'),
       none},
      {"brackets inside scalars and comments do not nest",
       "collector:\n  disk:\n    device_include: ^" + repeat("[a]", 300) +
           "$\n    device_exclude: '" + std::string(300, '[') + "''['\n  filesystem:\n" +
           "    fs_types_exclude: \"\\\"" + std::string(300, '{') + "\"\n# " +
           std::string(300, '[') + "\nmetrics_prefix: it's[" + std::string(300, '[') + "\n",
       [](Config& c) {
         // Brackets inside scalars and comments must not count toward the nesting limit; each of
         // these texts holds 300 or more of them.
         c.Collector.Disk.DeviceInclude = "^" + repeat("[a]", 300) + "$";
         // Inside single quotes, '' is an escaped quote, so the value ends in "'[".
         c.Collector.Disk.DeviceExclude = std::string(300, '[') + "'[";
         // The \" in double quotes is an escaped quote, so the value starts with a literal quote
         // and the scalar does not end there.
         c.Collector.Filesystem.FSTypesExclude = "\"" + std::string(300, '{');
         // A plain scalar may hold an apostrophe and brackets after its first character.
         c.MetricsPrefix = "it's[" + std::string(300, '[');
       }},
  };
  for (const YamlCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config got = defaultConfig();
    // loadFromYaml writes into got in place. A false Error means success.
    Error err = loadFromYaml(tc.yaml, got);
    ASSERT_FALSE(err) << err.text();
    Config want = defaultConfig();
    // Each change is applied to a separate defaults record, so no edit can leak into got.
    tc.change(want);
    expectKeys(got, flatten(want));
  }
}

// Each of the 22 spellings is accepted, in lower, capitalised and upper case. Other mixes such as
// tRUE are refused in the error cases.
TEST(LoadFromYamlTest, BooleansInEverySpelling) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"true", true}, {"True", true},   {"TRUE", true},   {"yes", true},    {"Yes", true},
      {"YES", true},  {"on", true},     {"On", true},     {"ON", true},     {"y", true},
      {"Y", true},    {"false", false}, {"False", false}, {"FALSE", false}, {"no", false},
      {"No", false},  {"NO", false},    {"off", false},   {"Off", false},   {"OFF", false},
      {"n", false},   {"N", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    // Both directions: system defaults to false, cpu to true.
    Config got = defaultConfig();
    std::string t = tc.text;
    // system is written as a flow mapping and cpu as a block mapping, so both styles go through
    // the boolean decoding.
    Error err = loadFromYaml(
        "collector:\n  system: {enabled: " + t + "}\n  cpu:\n    enabled: " + t + "\n", got);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(got.Collector.System.Enabled, tc.want);
    EXPECT_EQ(got.Collector.CPU.Enabled, tc.want);
  }
}

// A failing input, paired with the exact error text expected from it.
struct ErrorCase {
  const char* name;
  std::string yaml;
  std::string want;  // the whole error text
};

// Errors have the form "line N: cannot unmarshal !!tag `value` into type", with some causes
// appended in brackets. A quoted "10" is refused for an int64, yet a quoted "0" is accepted as a
// duration. When there are several problems, all of them are joined with "; ". A 100-character
// value is shortened to 37 characters followed by "...".
TEST(LoadFromYamlTest, WrongTypesNameTheLineAndLeaveTheRecordAlone) {
  const std::vector<ErrorCase> cases = {
      {"bare number duration", "log:\n  level: info\nsend:\n  interval: 30\n",
       "line 4: cannot unmarshal !!int `30` into duration (time: missing unit in duration "
       "\"30\")"},
      {"duration without a number", "varnholt:\n  timeout: soon\n",
       "line 2: cannot unmarshal !!str `soon` into duration (time: invalid duration "
       "\"soon\")"},
      {"text for an integer", "cache:\n  max_size_mb: abc\n",
       "line 2: cannot unmarshal !!str `abc` into int64"},
      {"quoted number for an integer", "cache:\n  max_size_mb: \"10\"\n",
       "line 2: cannot unmarshal !!str `10` into int64"},
      {"fraction for an integer", "cache:\n  max_retry_attempts: 1.5\n",
       "line 2: cannot unmarshal !!float `1.5` into int64"},
      {"integer out of range", "varnholt:\n  auth_retry_attempts: 9223372036854775808\n",
       "line 2: cannot unmarshal !!int `9223372036854775808` into int64 (out of range)"},
      {"list for a text", "varnholt:\n  url: [a, b]\n",
       "line 2: cannot unmarshal !!seq into string"},
      {"mapping for a text", "metrics_prefix: {a: b}\n",
       "line 1: cannot unmarshal !!map into string"},
      {"section given as a scalar", "log: verbose\n",
       "line 1: cannot unmarshal !!str `verbose` into LogConfig"},
      {"section given as a list", "cache:\n  disk_backup:\n    - enabled\n",
       "line 3: cannot unmarshal !!seq into DiskBackupConfig"},
      {"unknown word for a boolean", "collector:\n  cpu:\n    enabled: maybe\n",
       "line 3: cannot unmarshal !!str `maybe` into bool"},
      {"quoted boolean", "cache:\n  enabled: \"true\"\n",
       "line 2: cannot unmarshal !!str `true` into bool"},
      {"mixed-case boolean", "cache:\n  enabled: tRUE\n",
       "line 2: cannot unmarshal !!str `tRUE` into bool"},
      {"number for a boolean", "cache:\n  enabled: 1\n",
       "line 2: cannot unmarshal !!int `1` into bool"},
      {"list at the top", "- log\n- send\n", "line 1: cannot unmarshal !!seq into Config"},
      {"scalar at the top", "just some words\n",
       "line 1: cannot unmarshal !!str `just some words` into Config"},
      {"every problem is reported", "send:\n  interval: 30\ncache:\n  max_size_mb: x\n",
       "line 2: cannot unmarshal !!int `30` into duration (time: missing unit in duration "
       "\"30\"); line 4: cannot unmarshal !!str `x` into int64"},
      {"long values are shortened", "log: " + std::string(100, 'v') + "\n",
       "line 1: cannot unmarshal !!str `" + std::string(37, 'v') + "...` into LogConfig"},
      {"labels given as a list", "labels: [a, b]\n",
       "line 1: cannot unmarshal !!seq into map[string]string"},
      {"label value given as a mapping", "labels:\n  a: {b: c}\n",
       "line 2: cannot unmarshal !!map into string"},
      {"label name given as a list", "labels:\n  ? [a]\n  : b\n",
       "line 2: cannot unmarshal !!seq into string"},
      {"merge of a scalar", "log:\n  <<: info\n", "line 2: map merge requires map or seq of maps"},
      {"merge of a list holding a scalar", "a: &a {level: info}\nlog:\n  <<: [*a, x]\n",
       "line 3: map merge requires map or seq of maps"},
      {"null tag on a text", "log:\n  level: !!null debug\n",
       "line 2: cannot unmarshal !!null `debug` into string"},
      {"bare number jitter", "send:\n  jitter: 5\n",
       "line 2: cannot unmarshal !!int `5` into duration (time: missing unit in duration \"5\")"},
      {"number for reconnect jitter", "varnholt:\n  reconnect_jitter: [1s]\n",
       "line 2: cannot unmarshal !!seq into duration"},
  };
  for (const ErrorCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config got = defaultConfig();
    // A marker value shows whether a failed decode wrote anything. In the first case a valid
    // log.level comes before the error and still must not be applied.
    got.MetricsPrefix = "untouched_";
    Error err = loadFromYaml(tc.yaml, got);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), tc.want);
    EXPECT_EQ(got.MetricsPrefix, "untouched_");
    // The interval is checked as well, because many of the failing keys sit in the send section.
    EXPECT_EQ(got.Send.Interval, defaultConfig().Send.Interval);
  }
}

TEST(LoadFromYamlTest, SyntaxErrorsNameTheLine) {
  const std::vector<ErrorCase> cases = {
      {"unclosed flow sequence", "log:\n  level: [info\n", "line 3, column 1: "},
      {"tab indentation", "log:\n\tlevel: info\n", "line 2, column "},
      {"bad indentation", "log:\n  level: info\n format: json\n", "line 3, column "},
  };
  for (const ErrorCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config got = defaultConfig();
    Error err = loadFromYaml(tc.yaml, got);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().starts_with(tc.want)) << err.text();
    // A syntax error must leave every field at its default, not only the fields the text names.
    EXPECT_EQ(got, defaultConfig());
  }
}

// Inputs nested up to 100000 deep must give the nesting error instead of exhausting the stack. 101
// flow levels after a key is the smallest input refused.
TEST(LoadFromYamlTest, DeepNestingIsRefusedWithoutCrashing) {
  std::string blockSequence;
  for (int i = 0; i < 100000; ++i) blockSequence += "- ";
  std::string blockMaps;
  // There are 600 lines, each "a:" indented one space more than the line before, so every line
  // opens a new block mapping.
  for (int i = 0; i < 600; ++i) blockMaps += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"flow sequences", std::string(100000, '[')},
      {"flow mappings", std::string(100000, '{')},
      {"mixed flow",
       [] {
         std::string s;
         for (int i = 0; i < 50000; ++i) s += "[{a: ";
         return s;
       }()},
      {"closed flow sequences", std::string(5000, '[') + std::string(5000, ']')},
      {"block sequences on one line", blockSequence},
      {"indented block mappings", blockMaps},
      {"inside a known section", "log:\n  level: " + std::string(100000, '[')},
      {"one level over the limit", "a: 1\nb: " + std::string(101, '[') + std::string(101, ']')},
  };
  for (const auto& [name, yaml] : cases) {
    SCOPED_TRACE(name);
    Config got = defaultConfig();
    Error err = loadFromYaml(yaml, got);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("nested too deeply"), std::string::npos) << err.text();
    EXPECT_EQ(got, defaultConfig());
  }
  Config got = defaultConfig();
  EXPECT_EQ(loadFromYaml("log:\n  level: info\nextra:\n  - " + std::string(101, '{'), got).text(),
            "line 4: document nested too deeply (more than 100 levels)");
}

// Arbitrary bytes either load or give an error; they never crash and a failure never leaves a
// half-applied record.
TEST(LoadFromYamlTest, GarbageNeverCrashesOrHalfApplies) {
  using namespace std::literals;
  // The fixed seed 12345 makes every round reproducible, and the trace names the round that
  // failed.
  std::mt19937 rng(12345);
  // Even rounds draw from YAML punctuation, tabs, NUL and high bytes, so the parser is driven
  // deep; odd rounds use any byte. The sv literal keeps the embedded NUL, which a plain char
  // pointer would cut off.
  const std::string_view alphabet = "ab:- \n\t[]{},#&*!|>'\"%@`?\\\x00\x01\xff\xfe\xc3"sv;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Lengths range from 0 to 199 bytes, so the empty text is also tried.
    std::size_t len = rng() % 200;
    for (std::size_t k = 0; k < len; ++k) {
      text += (round % 2 == 0) ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
    }
    SCOPED_TRACE(round);
    Config got = defaultConfig();
    Error err = loadFromYaml(text, got);
    // A text that loads is not checked further. Only a failure must leave the defaults intact.
    if (err) {
      EXPECT_EQ(got, defaultConfig());
    }
  }
  Config got = defaultConfig();
  // These 16 bytes of a binary file header include NUL bytes. The explicit length keeps them, and
  // the input is expected to fail.
  EXPECT_TRUE(loadFromYaml(std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16), got));
}

// An unknown key is named by its dotted path, with list positions in brackets, and by the line
// where the key is written. Any name is accepted under labels. A merged unknown key is reported
// both at its source and under the target path, with the source line. A key written as a sequence
// appears as "(sequence key)", and an empty key as "\"\"".
TEST(LoadFromYamlTest, UnknownKeysAreNamedWithTheirLines) {
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<UnknownKey> want;
  };
  const std::vector<Case> cases = {
      {"none", "log: {level: info}\nlabels: {anything: x}\n", {}},
      {"a misspelt section and every key below it",
       "log: {level: info}\ncolector:\n  system:\n    enabled: true\n",
       {{"colector", 2}, {"colector.system", 3}, {"colector.system.enabled", 4}}},
      {"misspelt keys in known sections",
       "cache:\n  disk_backup:\n    pathh: /x\nsend:\n  intervall:\n",
       {{"cache.disk_backup.pathh", 3}, {"send.intervall", 5}}},
      {"keys in lists below an unknown key",
       "extra:\n  - a: 1\n  - b\n  - [c: 2]\n",
       {{"extra", 1}, {"extra[0].a", 2}, {"extra[2][0].c", 4}}},
      {"a merged unknown key at the line it is written",
       "shared: &s\n  enabled: false\n  colour: red\ncollector:\n  cpu:\n    <<: *s\n",
       {{"shared", 1}, {"shared.enabled", 2}, {"shared.colour", 3}, {"collector.cpu.colour", 3}}},
      {"keys are case-sensitive", "Log:\n  level: info\n", {{"Log", 1}, {"Log.level", 2}}},
      {"a quoted << is an ordinary key",
       "log:\n  \"<<\": {level: debug}\n",
       {{"log.<<", 2}, {"log.<<.level", 2}}},
      {"a complex key", "? [a, b]\n: c\n", {{"(sequence key)", 1}}},
      {"an empty key", "log:\n  '': x\n", {{"log.\"\"", 2}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config got = defaultConfig();
    // The stale entry must be replaced on success, including for the case that expects an empty
    // list.
    std::vector<UnknownKey> unknown = {{"stale", 99}};
    Error err = loadFromYaml(tc.yaml, got, &unknown);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(unknown, tc.want);
  }
  // A text that does not decode leaves the list as it was.
  Config got = defaultConfig();
  std::vector<UnknownKey> unknown = {{"stale", 99}};
  // The second key fails to decode, so the list keeps its stale entry and gets no part of the new
  // findings.
  EXPECT_TRUE(loadFromYaml("colour: red\nsend: {interval: 30}\n", got, &unknown));
  EXPECT_EQ(unknown, (std::vector<UnknownKey>{{"stale", 99}}));
}

// Aliases let a few lines stand for a huge or endless tree; neither merging nor naming unknown
// keys may follow them without bound.
TEST(LoadFromYamlTest, CyclicAndExplodingAliasesAreBounded) {
  // Builds an exploding alias chain. l0 holds ten keys, and each level merges ten copies of the
  // level below plus one key of its own, so each level stands for about ten times the keys of the
  // one below.
  std::string laughs = "l0: &l0 {";
  // The first pair has no leading comma, giving "k0: 1, k1: 1, ..., k9: 1".
  for (int k = 0; k < 10; ++k) laughs += (k ? ", k" : "k") + std::to_string(k) + ": 1";
  laughs += "}\n";
  for (int level = 1; level <= 8; ++level) {
    std::string prev = "*l" + std::to_string(level - 1);
    // Level 1, for example, becomes "l1: &l1 {<<: [*l0, ..., *l0], own1: 1}", with the alias
    // written ten times.
    laughs += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {<<: [" + prev;
    for (int k = 1; k < 10; ++k) laughs += ", " + prev;
    laughs += "], own" + std::to_string(level) + ": 1}\n";
  }
  struct Case {
    const char* name;
    std::string yaml;
    std::string wantError;  // empty: loads
  };
  // A block that merges itself stops at 16 merge levels, and exploding merges stop at 100000 keys;
  // both are errors. The same trees under unknown keys still load, but the naming of unknown keys
  // must stay bounded.
  const std::vector<Case> cases = {
      {"a block merging itself", "log: &l\n  level: info\n  <<: *l\n",
       "merge keys nested too deeply (more than 16 levels)"},
      {"merges multiplying at every level", laughs + "log:\n  <<: *l8\n",
       "too many merged keys (more than 100000)"},
      {"an unknown block holding itself", "extra: &e\n  again: *e\n", ""},
      {"unknown blocks multiplying at every level", laughs, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config got = defaultConfig();
    std::vector<UnknownKey> unknown;
    Error err = loadFromYaml(tc.yaml, got, &unknown);
    if (tc.wantError.empty()) {
      ASSERT_FALSE(err) << err.text();
      ASSERT_FALSE(unknown.empty());
      // The cap checked here is 10000 named keys, however large or endless the aliased tree is.
      EXPECT_LE(unknown.size(), 10000u);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(tc.wantError), std::string::npos) << err.text();
    }
  }
  Config got = defaultConfig();
  std::vector<UnknownKey> unknown;
  ASSERT_FALSE(loadFromYaml("extra: &e\n  again: *e\n", got, &unknown));
  EXPECT_EQ(unknown[0], (UnknownKey{"extra", 1}));
  EXPECT_EQ(unknown[1], (UnknownKey{"extra.again", 2}));
  EXPECT_EQ(unknown[2], (UnknownKey{"extra.again.again", 2}));
}

// Unknown keys are reported even though the zero interval makes validation fail.
TEST(LoadConfigTest, UnknownKeysComeWithAFailedValidationToo) {
  test::TempDir dir;
  std::string path = dir.write("c.yaml", "send:\n  interval: 0s\n  intervall: 10s\n");
  std::vector<UnknownKey> unknown;
  Result<Config> c = loadConfig(path, {}, &unknown);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(unknown, (std::vector<UnknownKey>{{"send.intervall", 3}}));
}

// A key written twice is decoded twice, the later value applying; decoding names both lines.
TEST(LoadFromYamlTest, DuplicateKeysAreNamedWithBothLines) {
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<DuplicateKey> want;
  };
  // Each DuplicateKey carries the key, the line of the repeat and the line of the first
  // occurrence. A third copy is reported against the first, not the second.
  const std::vector<Case> cases = {
      {"none", "log: {level: info}\ncache:\n  enabled: true\n", {}},
      {"a key of a section",
       "cache:\n  enabled: false\n  max_size_mb: 5\n  enabled: true\n",
       {{"cache.enabled", 4, 2}}},
      {"a section written twice",
       "send:\n  interval: 10s\nlog:\n  level: debug\nsend:\n  jitter: 1s\n",
       {{"send", 5, 1}}},
      {"three times, each against the first",
       "metrics_prefix: a_\nmetrics_prefix: b_\nmetrics_prefix: c_\n",
       {{"metrics_prefix", 2, 1}, {"metrics_prefix", 3, 1}}},
      {"a label", "labels:\n  env: a\n  env: b\n", {{"labels.env", 3, 2}}},
      {"an unknown key too", "colour: red\ncolour: blue\n", {{"colour", 2, 1}}},
      // A merged key that the mapping writes itself is overridden, not duplicated.
      {"merged keys are not duplicates",
       "base: &b {enabled: false}\ncollector:\n  cpu:\n    <<: *b\n    enabled: true\n",
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config got = defaultConfig();
    KeyFindings findings;
    Error err = loadFromYaml(tc.yaml, got, &findings);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(findings.duplicates, tc.want);
  }
  Config got = defaultConfig();
  // The cast picks the overload that takes KeyFindings. Passing null still decodes, and the later
  // value of each duplicate wins.
  ASSERT_FALSE(loadFromYaml("cache:\n  enabled: false\n  enabled: true\nlabels: {a: x, a: y}\n",
                            got, static_cast<KeyFindings*>(nullptr)));
  EXPECT_TRUE(got.Cache.Enabled);  // the later one applies
  EXPECT_EQ(got.Labels.at("a"), "y");
}

// Every problem of a file names its key and the line that sets it; a key the file leaves at its
// default takes the line of the closest section the file writes.
TEST(LoadConfigTest, ValidationProblemsNameKeyAndLine) {
  // Each value in this file breaks one rule. jitter 1m exceeds the default 30s interval, and job
  // is a label name kept for the agent.
  test::TempDir dir;
  std::string path = dir.write("c.yaml",
                               "log:\n"
                               "  level: loud\n"
                               "  format: xml\n"
                               "cache:\n"
                               "  max_size_mb: 0\n"
                               "  max_retry_attempts: -1\n"
                               "  disk_backup:\n"
                               "    enabled: true\n"
                               "    path: \"\"\n"
                               "labels:\n"
                               "  job: x\n"
                               "send:\n"
                               "  jitter: 1m\n");
  KeyFindings findings;
  Result<Config> c = loadConfig(path, {}, &findings);
  ASSERT_FALSE(c.ok());
  Config config = defaultConfig();
  // loadFromFile decodes without validating, so it succeeds. validationProblems then lists the
  // problems one by one with their lines.
  ASSERT_FALSE(loadFromFile(path, config, {}, &findings));
  std::vector<std::string> got;
  for (const ConfigProblem& p : validationProblems(config, &findings)) got.push_back(p.text());
  const std::vector<std::string> want = {
      "line 2: log.level: invalid log level: loud (valid: debug, info, warn, error, fatal, panic)",
      "line 3: log.format: invalid log format: xml (valid: json, fmt)",
      "line 13: send.jitter: cannot exceed send.interval",
      "line 5: cache.max_size_mb: must be positive",
      "line 6: cache.max_retry_attempts: cannot be negative",
      "line 9: cache.disk_backup.path: is required when disk backup is enabled",
      "line 11: labels.job: label name is set by the agent",
  };
  EXPECT_EQ(got, want);
  // loadConfig joins the same problems into one error, each prefixed with [validation], under a
  // [system] header.
  std::string text = "configuration validation failed: [system] multiple errors occurred:";
  for (const std::string& w : want) text += "\n[validation] " + w;
  EXPECT_EQ(c.error().text(), text);

  // A merged key at the line of the block it comes from; a key whose dotted form the file does
  // not write as such (an empty label name) at its section's line.
  c = loadConfig(dir.write("d.yaml", "base: &b\n  max_size_mb: 0\ncache:\n  <<: *b\n"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(),
            "configuration validation failed: [validation] line 2: cache.max_size_mb: must be "
            "positive");
  // An empty label name shows as "labels." and takes the line of the labels section.
  c = loadConfig(dir.write("e.yaml", "send:\n  interval: 5s\nlabels:\n  '': x\n"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(),
            "configuration validation failed: [validation] line 3: labels.: invalid label name "
            "(must match ^[a-zA-Z_][a-zA-Z0-9_]*$)");
}

// strict_config turns what is otherwise only warned about into reasons the file does not load;
// without it the same file loads, the findings reported to the caller.
TEST(LoadConfigTest, StrictConfigRefusesUnknownAndDuplicateKeys) {
  test::TempDir dir;
  // The body holds one unknown key and one duplicate key, which are warnings unless strict_config
  // is on.
  const std::string body = "send:\n  intervall: 10s\ncache:\n  enabled: true\n  enabled: false\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::string wantError;  // empty: loads
  };
  // strict_config applies wherever it is written in the file and accepts any boolean spelling,
  // such as yes. In the last case there is no header line in front of the body, so every line
  // number is one lower.
  const std::vector<Case> cases = {
      {"lenient by default", body, ""},
      {"lenient when false", "strict_config: false\n" + body, ""},
      {"strict with nothing to refuse", "strict_config: true\nsend:\n  interval: 10s\n", ""},
      {"strict", "strict_config: true\n" + body,
       "configuration validation failed: [system] multiple errors occurred:\n"
       "[validation] line 3: send.intervall: unknown configuration key (strict_config)\n"
       "[validation] line 6: cache.enabled: duplicate configuration key, first at line 5 "
       "(strict_config)"},
      {"strict, set at the end, with a validation problem",
       body + "metrics_prefix: x\nstrict_config: yes\n",
       "configuration validation failed: [system] multiple errors occurred:\n"
       "[validation] line 2: send.intervall: unknown configuration key (strict_config)\n"
       "[validation] line 5: cache.enabled: duplicate configuration key, first at line 4 "
       "(strict_config)\n"
       "[validation] line 6: metrics_prefix: must end with underscore"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    KeyFindings findings;
    Result<Config> c = loadConfig(dir.write("c.yaml", tc.yaml), {}, &findings);
    if (tc.wantError.empty()) {
      EXPECT_TRUE(c.ok()) << c.error().text();
    } else {
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().text(), tc.wantError);
    }
    // Reported to the caller either way, for its warnings.
    EXPECT_EQ(findings.unknown.size(), tc.yaml.find("intervall") != std::string::npos ? 1u : 0u);
  }
}

// Each test gets its own temporary directory.
class LoadConfigFileTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

// File errors carry the prefixes "failed to load config from file" and then "failed to read config
// file" or "failed to parse config file". Validation errors carry "configuration validation
// failed".
TEST_F(LoadConfigFileTest, FailuresCarryTheWholeChain) {
  std::string missing = dir_.str() + "/missing.yaml";
  std::string bareNumber = dir_.write("bare.yaml", "send:\n  interval: 30\n");
  std::string zero = dir_.write("zero.yaml", "send:\n  interval: 0s\n");
  std::string emptyURL = dir_.write("url.yaml", "varnholt:\n  url: \"\"\n");
  std::string badRegex = dir_.write("regex.yaml", "collector:\n  disk:\n    device_exclude: '('\n");
  const std::vector<ErrorCase> cases = {
      {"missing file", missing,
       "failed to load config from file: failed to read config file: open " + missing +
           ": no such file or directory"},
      {"directory", dir_.str(),
       "failed to load config from file: failed to read config file: read " + dir_.str() +
           ": is a directory"},
      {"bare number duration", bareNumber,
       "failed to load config from file: failed to parse config file: line 2: cannot unmarshal "
       "!!int `30` into duration (time: missing unit in duration \"30\")"},
      {"zero interval", zero,
       "configuration validation failed: [validation] line 2: send.interval: must be positive"},
      {"empty url", emptyURL,
       "configuration validation failed: [validation] line 2: varnholt.url: cannot be empty"},
      {"invalid exclusion", badRegex,
       "configuration validation failed: [validation] line 3: collector.disk.device_exclude: "
       "invalid regex: missing ): ("},
  };
  for (const ErrorCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<Config> c = loadConfig(tc.yaml);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), tc.want);
  }

  // The causes stay reachable: the OS error under the two prefixes, the typed error under one.
  Result<Config> c = loadConfig(missing);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().sysErrno(), ENOENT);
  EXPECT_TRUE(c.error().cause().text().starts_with("failed to read config file: open "));
  Result<Config> v = loadConfig(zero);
  ASSERT_FALSE(v.ok());
  // findHalvern returns the typed error inside the chain, or null. The ASSERT guards the
  // dereference that follows.
  ASSERT_NE(v.error().findHalvern(), nullptr);
  EXPECT_TRUE(v.error().findHalvern()->isValidationError());
}

// The file's mode is 0, and a second file with normal permissions is the control.
TEST_F(LoadConfigFileTest, UnreadableFileFailsToRead) {
  std::string path = dir_.write("secret.yaml", "log:\n  level: info\n");
  std::string control = dir_.write("open.yaml", "log:\n  level: info\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // The directory is made readable, so only the file's own bits can cause the refusal.
  ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);  // only the file's own bits may refuse
  // Root reads whatever the bits say: the read runs as an unprivileged user.
  std::optional<std::string> got = test::runUnprivileged([&] {
    Result<Config> readable = loadConfig(control);
    Result<Config> c = loadConfig(path);
    return std::string(readable.ok() ? "control read; " : "control failed; ") +
           (c.ok() ? "read" : c.error().text());
  });
  // runUnprivileged gives no value when it cannot switch users, and then the test is skipped
  // instead of failing.
  if (!got) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(*got,
            "control read; failed to load config from file: failed to read config file: open " +
                path + ": permission denied");
}

// Symlinks are followed to their targets. A link to a regular file loads, while FIFOs and devices
// fail. Those fail with a "read" error, but a missing target fails with an "open" error.
TEST_F(LoadConfigFileTest, OnlyRegularFilesAreRead) {
  namespace fs = std::filesystem;
  std::string fifo = dir_.str() + "/fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string regular = dir_.write("regular.yaml", "send: {interval: 9s}\n");
  fs::create_symlink(fifo, dir_.path() / "to_fifo.yaml");
  fs::create_symlink(regular, dir_.path() / "to_regular.yaml");
  fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling.yaml");
  const std::string chain = "failed to load config from file: failed to read config file: ";
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  // Reading a FIFO would wait for a writer: these must come back at once.
  const std::vector<Case> cases = {
      {"fifo", fifo, chain + "read " + fifo + ": not a regular file"},
      {"link to a fifo", dir_.str() + "/to_fifo.yaml",
       chain + "read " + dir_.str() + "/to_fifo.yaml: not a regular file"},
      {"character device", "/dev/zero", chain + "read /dev/zero: not a regular file"},
      {"dangling link", dir_.str() + "/dangling.yaml",
       chain + "open " + dir_.str() + "/dangling.yaml: no such file or directory"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<Config> c = loadConfig(tc.path);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), tc.want);
  }
  Result<Config> viaLink = loadConfig(dir_.str() + "/to_regular.yaml");
  ASSERT_TRUE(viaLink.ok()) << viaLink.error().text();
  EXPECT_EQ(viaLink->Send.Interval, std::chrono::seconds(9));
}

TEST_F(LoadConfigFileTest, EmptyFileIsRefusedOnlyWhenAsked) {
  // refuseEmptyFile is the only option set here.
  const LoadOptions reload{.refuseEmptyFile = true};
  // Empty, blank, comment-only, and a byte-order mark followed only by a comment all count as
  // empty. Without the option, each of them loads the defaults.
  for (const char* content : {"", "\n\n", "  # only a comment\n\t\r\n# another\n",
                              "\xEF\xBB\xBF# after a byte-order mark\n"}) {
    SCOPED_TRACE(::testing::PrintToString(content));
    std::string path = dir_.write("empty.yaml", content);
    Result<Config> start = loadConfig(path);
    ASSERT_TRUE(start.ok()) << start.error().text();
    EXPECT_EQ(*start, defaultConfig());
    Result<Config> refused = loadConfig(path, reload);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(),
              "failed to load config from file: configuration file is empty");
  }
  // Any key, even a section with an empty mapping such as log: {}, makes the file non-empty.
  for (const char* content : {"send: {interval: 10s}  # set\n", "# header\nlog: {}\n"}) {
    SCOPED_TRACE(content);
    Result<Config> c = loadConfig(dir_.write("some.yaml", content), reload);
    EXPECT_TRUE(c.ok()) << c.error().text();
  }
}

// A file of exactly kMaxConfigFileBytes loads. One byte more is refused while reading, before any
// parsing.
TEST_F(LoadConfigFileTest, OversizedFileIsRefusedUnparsed) {
  std::string atLimit = "send: {interval: 7s}\n#";
  // Padding extends the trailing comment with 'x' up to the limit, so the file stays valid YAML
  // and still sets the interval to 7s.
  atLimit.resize(kMaxConfigFileBytes, 'x');
  std::string path = dir_.write("limit.yaml", atLimit);
  Result<Config> c = loadConfig(path);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->Send.Interval, std::chrono::seconds(7));

  std::string huge = dir_.write("huge.yaml", atLimit + "x");
  Result<Config> h = loadConfig(huge);
  ASSERT_FALSE(h.ok());
  // The message gives the limit, 1048576 bytes, and uses the "read" prefix.
  EXPECT_EQ(h.error().text(), "failed to load config from file: failed to read config file: read " +
                                  huge + ": file larger than 1048576 bytes");
}

}  // namespace
}  // namespace halvern
