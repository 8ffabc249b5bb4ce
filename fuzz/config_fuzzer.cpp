// The configuration file: YAML over the defaults, then validation. A file that does not load
// leaves the record untouched; one that loads, loaded again over its own result, changes
// nothing; and a record that validates holds what the components rely on without checking again.
#include <re2/re2.h>

#include <chrono>

#include "config/config.h"
#include "fuzz_check.h"

namespace {

bool compiles(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return RE2(pattern, options).ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  const std::string_view yaml = halvern::fuzz::asText(data, size);
  const halvern::Config defaults = halvern::DefaultConfig();
  halvern::Config config = defaults;
  if (halvern::Error err = halvern::loadFromYaml(yaml, config)) {
    FUZZ_CHECK(!err.text().empty());
    FUZZ_CHECK(config == defaults);
    return 0;
  }
  halvern::Config twice = config;
  FUZZ_CHECK(!halvern::loadFromYaml(yaml, twice));
  FUZZ_CHECK(twice == config);

  if (halvern::Error err = config.Validate()) {
    FUZZ_CHECK(!err.text().empty());
    return 0;
  }
  FUZZ_CHECK(config.Send.Interval >= 1s && config.Send.Interval <= 1h);
  FUZZ_CHECK(config.Varnholt.Timeout > 0s && config.Varnholt.Timeout <= 300s);
  FUZZ_CHECK(config.Cache.MaxSizeMB >= 1 && config.Cache.MaxSizeMB <= 10000);
  FUZZ_CHECK(config.Cache.RetryIntervalSeconds >= 1 && config.Cache.RetryIntervalSeconds <= 3600);
  FUZZ_CHECK(!config.Cache.DiskBackup.Enabled || config.Cache.DiskBackup.Path.starts_with('/'));
  FUZZ_CHECK(config.MetricsPrefix.ends_with('_'));
  const auto& c = config.Collector;
  for (const std::string* pattern :
       {&c.Disk.DeviceExclude, &c.Disk.DeviceInclude, &c.Filesystem.MountPointsExclude,
        &c.Filesystem.FSTypesExclude}) {
    FUZZ_CHECK(compiles(*pattern));
  }
  return 0;
}
