// The validated configuration: defaults, the YAML file laid over them, then validation.
// Read-only once loaded; a reload builds a new one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/delivery_defaults.h"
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

// Every label name a collector sets on its own series, in either naming. A static label of the
// same name would collide with it, so validation refuses these names.
inline constexpr std::array<std::string_view, 30> kCollectorLabelNames = {
    "cpu",
    "mode",
    "device",
    "iface_role",
    "mountpoint",
    "fstype",
    "device_error",
    "type",
    "os",
    "platform",
    "platform_family",
    "platform_version",
    "kernel_version",
    "kernel_arch",
    "host_id",
    "hostname",
    "arch",
    "version",
    "agent_version",
    "one_time_phrase",
    "sysname",
    "release",
    "machine",
    "nodename",
    "domainname",
    "collector",
    "reason",
    "resource",
    "queue",
    "ip",
};

// Names the agent itself puts on every series.
inline constexpr std::array<std::string_view, 4> kReservedLabelNames = {"instance", "job",
                                                                        "user_uuid", "machine_id"};

inline constexpr std::size_t kMaxStaticLabelValueBytes = 1024;

// One thing validation found wrong: the dotted key of the value it concerns
// ("cache.max_size_mb", "labels.job"), what is wrong with it, and the line where the file writes
// that key (0 when the file does not: a default, or no file).
struct ConfigProblem {
  std::string key;
  std::string message;
  int line = 0;
  // "line 12: cache.max_size_mb: must be positive"; without a line, from the key on.
  std::string text() const;
  bool operator==(const ConfigProblem&) const = default;
};

// Where a record's validate puts its problems: every one is kept (a record does not stop at its
// first), its key under the dotted path of the record's section.
class ProblemList {
 public:
  explicit ProblemList(std::vector<ConfigProblem>& out, std::string path = {})
      : out_(&out), path_(std::move(path)) {}
  void add(std::string_view key, std::string message);
  // The list for a nested record, its keys under `key`.
  ProblemList section(std::string_view key) const;

 private:
  std::vector<ConfigProblem>* out_;
  std::string path_;
};

inline constexpr std::string_view kMetricsNamingHalvern = "halvern";
inline constexpr std::string_view kMetricsNamingNode = "node";

struct LogConfig {
  std::string Level = "info";
  std::string Format = "fmt";
  void validate(ProblemList& problems) const;
  bool operator==(const LogConfig&) const = default;
};

// TLS towards the gateway (wss). Empty ca_file: OpenSSL's default trust store.
struct VarnholtTLSConfig {
  std::string CAFile;
  std::string CertFile;    // a client certificate (chain), with key_file: mutual TLS
  std::string KeyFile;     // a credential: checked like one, never logged
  std::string ServerName;  // sent as SNI and checked against the certificate instead of the host
  bool operator==(const VarnholtTLSConfig&) const = default;
};

struct VarnholtConfig {
  std::string URL = "http://127.0.0.1:8428";
  Duration Timeout = kDefaultGatewayTimeout;
  std::string UserUUID = "./.uuid";
  std::string AgentToken = "./.token";
  std::string MachineID = "./.machine_id";
  std::string OneTimePhrase = kDefaultOneTimePhrasePath;
  std::int64_t AuthRetryAttempts = kDefaultAuthRetryAttempts;
  // Upper bound of the random wait before a reconnection; unset means min(send.interval, 5s)
  // (see effectiveReconnectJitter), zero switches the wait off.
  std::optional<Duration> ReconnectJitter;
  VarnholtTLSConfig TLS;
  // An HTTP CONNECT proxy ("http://[user:password@]host:port"); empty: the environment's
  // https_proxy / http_proxy / no_proxy.
  std::string ProxyURL;
  void validate(ProblemList& problems) const;
  bool operator==(const VarnholtConfig&) const = default;
};

struct SendConfig {
  Duration Interval = std::chrono::seconds(30);
  // Upper bound of the one random offset, chosen per process, that shifts every tick after the
  // first; zero keeps the ticks on start + k*interval.
  Duration Jitter = Duration::zero();
  void validate(ProblemList& problems) const;
  bool operator==(const SendConfig&) const = default;
};

struct CPUConfig {
  bool Enabled = true;
  bool operator==(const CPUConfig&) const = default;
};
struct MemoryConfig {
  bool Enabled = true;
  bool operator==(const MemoryConfig&) const = default;
};
// Interfaces filtered like the disk collector's devices; both empty report every interface.
struct NetworkConfig {
  bool Enabled = true;
  std::string DeviceExclude;
  std::string DeviceInclude;
  void validate(ProblemList& problems) const;
  bool operator==(const NetworkConfig&) const = default;
};
// Whether the system collector runs depends on the naming when the file leaves `enabled` unset
// (the collector's factory decides), never on these fields alone.
struct SystemConfig {
  bool Enabled = false;
  bool EnabledSet = false;  // the file gave `enabled` a value
  bool operator==(const SystemConfig&) const = default;
};
struct PressureConfig {
  bool Enabled = true;
  bool operator==(const PressureConfig&) const = default;
};
struct VmstatConfig {
  bool Enabled = true;
  bool operator==(const VmstatConfig&) const = default;
};
struct NetstatConfig {
  bool Enabled = true;
  bool operator==(const NetstatConfig&) const = default;
};
struct SockstatConfig {
  bool Enabled = true;
  bool operator==(const SockstatConfig&) const = default;
};
struct SoftnetConfig {
  bool Enabled = true;
  bool operator==(const SoftnetConfig&) const = default;
};
struct ConntrackConfig {
  bool Enabled = true;
  bool operator==(const ConntrackConfig&) const = default;
};
struct ArpConfig {
  bool Enabled = true;
  bool operator==(const ArpConfig&) const = default;
};
struct FilefdConfig {
  bool Enabled = true;
  bool operator==(const FilefdConfig&) const = default;
};
struct EntropyConfig {
  bool Enabled = true;
  bool operator==(const EntropyConfig&) const = default;
};
struct TimexConfig {
  bool Enabled = true;
  bool operator==(const TimexConfig&) const = default;
};
// Hardware sensors from /sys; a host without them has no such series.
struct HwmonConfig {
  bool Enabled = true;
  bool operator==(const HwmonConfig&) const = default;
};
struct ThermalZoneConfig {
  bool Enabled = true;
  bool operator==(const ThermalZoneConfig&) const = default;
};
struct CpufreqConfig {
  bool Enabled = true;
  bool operator==(const CpufreqConfig&) const = default;
};
// The textfile collector runs when it is enabled and a directory is set.
struct TextfileConfig {
  bool Enabled = true;
  std::string Directory;
  void validate(ProblemList& problems) const;
  bool operator==(const TextfileConfig&) const = default;
};

struct DiskConfig {
  bool Enabled = true;
  std::string DeviceExclude = kDefaultDeviceExclude;
  std::string DeviceInclude;
  void validate(ProblemList& problems) const;
  bool operator==(const DiskConfig&) const = default;
};

struct FilesystemConfig {
  bool Enabled = true;
  std::string MountPointsExclude = kDefaultMountPointsExclude;
  std::string FSTypesExclude = kDefaultFSTypesExclude;
  void validate(ProblemList& problems) const;
  bool operator==(const FilesystemConfig&) const = default;
};

struct CollectorConfig {
  CPUConfig CPU;
  MemoryConfig Memory;
  DiskConfig Disk;
  FilesystemConfig Filesystem;
  NetworkConfig Network;
  SystemConfig System;
  PressureConfig Pressure;
  VmstatConfig Vmstat;
  HwmonConfig Hwmon;
  ThermalZoneConfig ThermalZone;
  CpufreqConfig Cpufreq;
  TextfileConfig Textfile;
  NetstatConfig Netstat;
  SockstatConfig Sockstat;
  SoftnetConfig Softnet;
  ConntrackConfig Conntrack;
  ArpConfig Arp;
  FilefdConfig Filefd;
  EntropyConfig Entropy;
  TimexConfig Timex;
  void validate(ProblemList& problems) const;
  bool operator==(const CollectorConfig&) const = default;
};

struct DiskBackupConfig {
  bool Enabled = false;
  std::string Path = "/var/halvern/metric-agent/data";
  void validate(ProblemList& problems) const;
  bool operator==(const DiskBackupConfig&) const = default;
};

struct CacheConfig {
  bool Enabled = true;
  std::int64_t MaxSizeMB = 100;
  std::int64_t RetryIntervalSeconds = kDefaultCacheRetryInterval.count();
  std::int64_t MaxRetryAttempts = kDefaultMaxRetryAttempts;
  // Bounds of one envelope of cached batches: series, and bytes of its JSON text.
  std::int64_t MaxEnvelopeSeries = kDefaultMaxEnvelopeSeries;
  std::int64_t MaxEnvelopeBytes = kDefaultMaxEnvelopeBytes;
  DiskBackupConfig DiskBackup;
  void validate(ProblemList& problems) const;
  bool operator==(const CacheConfig&) const = default;
};

// The scrape and health endpoints; an empty listen address leaves them off.
struct WebTLSConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string ClientCAFile;  // set: clients must present a certificate it signed
  bool operator==(const WebTLSConfig&) const = default;
};

struct WebConfig {
  std::string ListenAddress;                          // "host:port", "[v6]:port" or ":port"
  std::map<std::string, std::string> BasicAuthUsers;  // user -> bcrypt hash
  WebTLSConfig TLS;
  void validate(ProblemList& problems) const;
  bool operator==(const WebConfig&) const = default;
};

// Where the host's kernel files and root file system are seen: in a container the host's paths
// are mounted elsewhere (node_exporter's --path.procfs, --path.sysfs, --path.rootfs).
struct HostConfig {
  std::string ProcPath = "/proc";
  std::string SysPath = "/sys";
  std::string RootPath = "/";
  std::string UdevPath = "/run/udev";  // udev's run-time directory (device properties)
  void validate(ProblemList& problems) const;
  bool operator==(const HostConfig&) const = default;
};

// `text` with every ${NAME} replaced by the variable's value from `lookup` (the process
// environment when empty). Fails on a malformed reference and on a variable unset or empty.
Result<std::string> expandEnvironment(std::string_view text,
                                      const std::function<const char*(const char*)>& lookup = {});

struct Config {
  LogConfig Log;
  VarnholtConfig Varnholt;
  SendConfig Send;
  CollectorConfig Collector;
  CacheConfig Cache;
  std::string MetricsPrefix = "halvern_";
  std::string MetricsNaming = std::string(kMetricsNamingHalvern);
  // Added to every series; held sorted by name, so the order on the wire never depends on the
  // file's.
  std::map<std::string, std::string> Labels;
  // Unknown and duplicate keys make the file fail to load, rather than only being warned about.
  bool StrictConfig = false;
  WebConfig Web;
  HostConfig Host;
  // The `instance` label; ${NAME} takes an environment variable (a pod's node name). Empty: the
  // host name (from <host.root_path>/etc/hostname when that is not "/").
  std::string Instance;

  // Every problem of the whole record as one validation error (several combined, in the order
  // of the sections); empty when the configuration is valid.
  Error validate() const;
  void validate(ProblemList& problems) const;
  bool operator==(const Config&) const = default;
  void validateMetricsPrefix(ProblemList& problems) const;
  void validateMetricsNaming(ProblemList& problems) const;
  void validateLabels(ProblemList& problems) const;
};

// The bound of the reconnection wait: as configured, or when unset, min(send.interval, 5s).
Duration effectiveReconnectJitter(const Config& config);

// A key of the file that the configuration does not know, as a dotted path ("colector.system",
// "cache.disk_backup.pathh", "extra[0].a" inside a list), and the 1-based line where it is
// written (for a merged key, the line in the block it was merged from).
struct UnknownKey {
  std::string key;
  int line = 0;
  bool operator==(const UnknownKey&) const = default;
};

// A key written twice in one mapping: the later one (at `line`) is the one that applies.
struct DuplicateKey {
  std::string key;  // dotted, as UnknownKey
  int line = 0;
  int firstLine = 0;
  bool operator==(const DuplicateKey&) const = default;
};

// What decoding a file found besides the values.
struct KeyFindings {
  std::vector<UnknownKey> unknown;
  std::vector<DuplicateKey> duplicates;
  // The line of every known key the file writes, by dotted key (for a duplicate, the later one).
  std::map<std::string, int> lines;
};

// The problems as one validation error: each one a validation error whose text is the problem's
// (its key and line as context values), several combined by CollectErrors.
Error problemsError(const std::vector<ConfigProblem>& problems);

// Every validation problem of `config`, in the order Config::validate reports them; empty when it
// is valid. With `findings`, each problem carries the line of its key (or of the closest section
// the file writes).
std::vector<ConfigProblem> validationProblems(const Config& config,
                                              const KeyFindings* findings = nullptr);

struct LoadOptions {
  // Refuse a file that is empty or holds only comments and white space. A reload sets it: a file
  // caught between truncation and its new content must not put the built-in defaults in place.
  bool refuseEmptyFile = false;
};

// A configuration file larger than this is refused unparsed. A real one is a few kilobytes; the
// YAML reader needs memory several times the file's size and about a second per few megabytes,
// so an accidental huge file would otherwise stall a reload or take the agent down.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;

// A new record holding exactly the defaults.
Config defaultConfig();

// Defaults, then the file at `path` (none when empty), then validation; the validation error
// names each problem's key and line. With `strict_config: true` the file's unknown and duplicate
// keys are validation problems too.
// `findings` (may be null) receives what the file's decoding found whenever the file decodes,
// also when validation then fails.
Result<Config> loadConfig(const std::string& path, LoadOptions options = {},
                          KeyFindings* findings = nullptr);
// The same, keeping only the unknown keys.
Result<Config> loadConfig(const std::string& path, LoadOptions options,
                          std::vector<UnknownKey>* unknown);

// Reads the file and lays its content over `config` in place.
Error loadFromFile(const std::string& path, Config& config);
Error loadFromFile(const std::string& path, Config& config, LoadOptions options,
                   KeyFindings* findings);

// Lays YAML text over `config` in place (the decoding step of loadFromFile). `findings` (may be
// null) receives what decoding found when the text decodes.
Error loadFromYaml(std::string_view yaml, Config& config, KeyFindings* findings);
// The same, keeping only the unknown keys.
Error loadFromYaml(std::string_view yaml, Config& config,
                   std::vector<UnknownKey>* unknown = nullptr);

}  // namespace halvern
