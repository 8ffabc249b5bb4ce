// The validated configuration: defaults, the YAML file laid over them, then validation.
// Read-only once loaded; a reload builds a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"
#include "common/result.h"

namespace halvern {

inline constexpr const char* kDefaultDeviceExclude =
    R"(^(z?ram|loop|fd|(h|s|v|xv)d[a-z]|nvme\d+n\d+p)\d+$)";
inline constexpr const char* kDefaultMountPointsExclude =
    "^/(dev|proc|run/credentials/.+|sys|var/lib/docker/.+|var/lib/containers/storage/.+)($|/)";
inline constexpr const char* kDefaultFSTypesExclude =
    "^(autofs|binfmt_misc|bpf|cgroup2?|configfs|debugfs|devpts|devtmpfs|fusectl|hugetlbfs|"
    "iso9660|mqueue|nsfs|overlay|proc|procfs|pstore|rpc_pipefs|securityfs|selinuxfs|squashfs|"
    "sysfs|tracefs)$";
inline constexpr const char* kDefaultOneTimePhrasePath =
    "/etc/halvern-metric-agent/.one_time_phrase";

struct LogConfig {
  std::string Level = "info";
  std::string Format = "fmt";
  Error Validate() const;
  bool operator==(const LogConfig&) const = default;
};

struct VarnholtConfig {
  std::string URL = "http://127.0.0.1:8428";
  Duration Timeout = std::chrono::seconds(30);
  std::string UserUUID = "./.uuid";
  std::string AgentToken = "./.token";
  std::string MachineID = "./.machine_id";
  std::string OneTimePhrase = kDefaultOneTimePhrasePath;
  std::int64_t AuthRetryAttempts = 5;
  Error Validate() const;
  bool operator==(const VarnholtConfig&) const = default;
};

struct SendConfig {
  Duration Interval = std::chrono::seconds(30);
  Error Validate() const;
  bool operator==(const SendConfig&) const = default;
};

struct CPUConfig {
  bool Enabled = true;
  Error Validate() const { return {}; }
  bool operator==(const CPUConfig&) const = default;
};
struct MemoryConfig {
  bool Enabled = true;
  Error Validate() const { return {}; }
  bool operator==(const MemoryConfig&) const = default;
};
struct NetworkConfig {
  bool Enabled = true;
  Error Validate() const { return {}; }
  bool operator==(const NetworkConfig&) const = default;
};
struct SystemConfig {
  bool Enabled = false;
  Error Validate() const { return {}; }
  bool operator==(const SystemConfig&) const = default;
};

struct DiskConfig {
  bool Enabled = true;
  std::string DeviceExclude = kDefaultDeviceExclude;
  std::string DeviceInclude;
  Error Validate() const;
  bool operator==(const DiskConfig&) const = default;
};

struct FilesystemConfig {
  bool Enabled = true;
  std::string MountPointsExclude = kDefaultMountPointsExclude;
  std::string FSTypesExclude = kDefaultFSTypesExclude;
  Error Validate() const;
  bool operator==(const FilesystemConfig&) const = default;
};

struct CollectorConfig {
  CPUConfig CPU;
  MemoryConfig Memory;
  DiskConfig Disk;
  FilesystemConfig Filesystem;
  NetworkConfig Network;
  SystemConfig System;
  Error Validate() const;
  bool operator==(const CollectorConfig&) const = default;
};

struct DiskBackupConfig {
  bool Enabled = false;
  std::string Path = "/var/halvern/metric-agent/data";
  Error Validate() const;
  bool operator==(const DiskBackupConfig&) const = default;
};

struct CacheConfig {
  bool Enabled = true;
  std::int64_t MaxSizeMB = 100;
  std::int64_t RetryIntervalSeconds = 30;
  std::int64_t MaxRetryAttempts = 10;
  DiskBackupConfig DiskBackup;
  Error Validate() const;
  bool operator==(const CacheConfig&) const = default;
};

struct Config {
  LogConfig Log;
  VarnholtConfig Varnholt;
  SendConfig Send;
  CollectorConfig Collector;
  CacheConfig Cache;
  std::string MetricsPrefix = "halvern_";

  Error Validate() const;
  bool operator==(const Config&) const = default;
  Error validateMetricsPrefix() const;
};

// A configuration file larger than this is refused unparsed. A real one is a few kilobytes; the
// YAML reader needs memory several times the file's size and about a second per few megabytes,
// so an accidental huge file would otherwise stall a reload or take the agent down.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;

// A new record holding exactly the defaults.
Config DefaultConfig();

// Defaults, then the file at `path` (none when empty), then validation.
Result<Config> LoadConfig(const std::string& path);

// Reads the file and lays its content over `config` in place.
Error loadFromFile(const std::string& path, Config& config);

// Lays YAML text over `config` in place (the decoding step of loadFromFile).
Error loadFromYaml(std::string_view yaml, Config& config);

}  // namespace halvern
