// The configuration file: YAML over the defaults, then validation. A file that does not load
// leaves the record and the list of unknown keys untouched; one that loads, loaded again over its
// own result, changes nothing and names the same unknown keys; and a record that validates holds
// what the components rely on without checking again.
#include <re2/re2.h>

#include <chrono>
#include <vector>

#include "config/config.h"
#include "fuzz_check.h"

namespace {

// Whether RE2 accepts the pattern; with log_errors off, a pattern that fails to compile writes
// nothing to RE2's log.
bool compiles(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return RE2(pattern, options).ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  const std::string_view yaml = halvern::fuzz::asText(data, size);
  const halvern::Config defaults = halvern::defaultConfig();
  halvern::Config config = defaults;
  // A sentinel entry with line -1: a failed load must leave the list holding just this entry,
  // while a successful one must replace it, since every entry after success needs a line of 1 or
  // more.
  std::vector<halvern::UnknownKey> unknown = {{"untouched", -1}};
  if (halvern::Error err = halvern::loadFromYaml(yaml, config, &unknown)) {
    FUZZ_CHECK(!err.text().empty());
    FUZZ_CHECK(config == defaults);
    FUZZ_CHECK(unknown.size() == 1 && unknown[0].line == -1);
    return 0;
  }
  for (const halvern::UnknownKey& k : unknown) FUZZ_CHECK(k.line >= 1 && !k.key.empty());
  // Loading the same YAML over its own result, into an empty list, must give the same record and
  // the same unknown keys: loading is idempotent.
  halvern::Config twice = config;
  std::vector<halvern::UnknownKey> unknownTwice;
  FUZZ_CHECK(!halvern::loadFromYaml(yaml, twice, &unknownTwice));
  FUZZ_CHECK(twice == config);
  FUZZ_CHECK(unknownTwice == unknown);

  // Validation and validationProblems must agree: a failure lists at least one problem, and a
  // record that validates lists none.
  if (halvern::Error err = config.validate()) {
    FUZZ_CHECK(!err.text().empty());
    FUZZ_CHECK(!halvern::validationProblems(config).empty());
    return 0;
  }
  // The bounds below hold for every record that validates, so components use them without checking
  // again; for example Interval lies between 1s and 1h, and Jitter is at most Interval.
  FUZZ_CHECK(config.Send.Interval >= 1s && config.Send.Interval <= 1h);
  FUZZ_CHECK(config.Send.Jitter >= 0s && config.Send.Jitter <= config.Send.Interval);
  FUZZ_CHECK(halvern::effectiveReconnectJitter(config) >= 0s);
  FUZZ_CHECK(config.Cache.MaxEnvelopeSeries >= 1 && config.Cache.MaxEnvelopeSeries <= 1000000);
  FUZZ_CHECK(config.Cache.MaxEnvelopeBytes >= 65536 && config.Cache.MaxEnvelopeBytes <= 268435456);
  FUZZ_CHECK(config.MetricsNaming == "halvern" || config.MetricsNaming == "node");
  FUZZ_CHECK(config.Collector.Textfile.Directory.empty() ||
             config.Collector.Textfile.Directory.starts_with('/'));
  for (const auto& [name, value] : config.Labels) {
    // Static label names may not be empty, start with "__", or be "instance" or "job".
    FUZZ_CHECK(!name.empty() && !name.starts_with("__") && name != "instance" && name != "job");
    FUZZ_CHECK(value.size() <= halvern::kMaxStaticLabelValueBytes);
  }
  FUZZ_CHECK(halvern::validationProblems(config).empty());
  FUZZ_CHECK(config.Varnholt.Timeout > 0s && config.Varnholt.Timeout <= 300s);
  FUZZ_CHECK(config.Cache.MaxSizeMB >= 1 && config.Cache.MaxSizeMB <= 10000);
  FUZZ_CHECK(config.Cache.RetryIntervalSeconds >= 1 && config.Cache.RetryIntervalSeconds <= 3600);
  FUZZ_CHECK(!config.Cache.DiskBackup.Enabled || config.Cache.DiskBackup.Path.starts_with('/'));
  FUZZ_CHECK(config.MetricsPrefix.ends_with('_'));
  const auto& c = config.Collector;
  // Every device and mount filter pattern must compile, so a collector can build its regex from a
  // validated record without an error path.
  for (const std::string* pattern :
       {&c.Disk.DeviceExclude, &c.Disk.DeviceInclude, &c.Filesystem.MountPointsExclude,
        &c.Filesystem.FSTypesExclude, &c.Network.DeviceExclude, &c.Network.DeviceInclude}) {
    FUZZ_CHECK(compiles(*pattern));
  }
  return 0;
}
