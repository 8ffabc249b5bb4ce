// Defaults and validation of the configuration record.
#include "config/config.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <string_view>
#include <vector>

namespace halvern {
namespace {

constexpr std::array<std::string_view, 6> kLogLevels = {"debug", "info",  "warn",
                                                        "error", "fatal", "panic"};
constexpr std::array<std::string_view, 4> kURLSchemes = {"http://", "https://", "ws://", "wss://"};

// Compiles `pattern` with the same syntax the collectors apply it with; an invalid pattern
// becomes a validation error "<what>: <parser's message>".
Error checkRegex(const std::string& pattern, std::string what) {
  if (pattern.empty()) return {};
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (re.ok()) return {};
  return WrapValidationError(Error::make(re.error()), std::move(what));
}

}  // namespace

Config DefaultConfig() { return Config{}; }

Error LogConfig::Validate() const {
  bool knownLevel = false;
  for (std::string_view l : kLogLevels) knownLevel = knownLevel || Level == l;
  if (!knownLevel) {
    return NewValidationError("invalid log level: " + Level +
                              " (valid: debug, info, warn, error, fatal, panic)");
  }
  if (Format != "json" && Format != "fmt") {
    return NewValidationError("invalid log format: " + Format + " (valid: json, fmt)");
  }
  return {};
}

Error VarnholtConfig::Validate() const {
  if (URL.empty()) return NewValidationError("url cannot be empty");
  bool knownScheme = false;
  for (std::string_view s : kURLSchemes) knownScheme = knownScheme || URL.starts_with(s);
  if (!knownScheme) {
    return NewValidationError("url must have a valid scheme (http://, https://, ws://, wss://)");
  }
  if (Timeout <= Duration::zero()) return NewValidationError("timeout must be positive");
  if (Timeout > std::chrono::seconds(300)) {
    return NewValidationError("timeout cannot exceed 300 seconds (5 minutes)");
  }
  if (UserUUID.empty()) return NewValidationError("user_uuid cannot be empty");
  if (AgentToken.empty()) return NewValidationError("agent_token cannot be empty");
  if (MachineID.empty()) return NewValidationError("machine_id cannot be empty");
  if (AuthRetryAttempts < 0) return NewValidationError("auth_retry_attempts cannot be negative");
  if (AuthRetryAttempts > 100) return NewValidationError("auth_retry_attempts cannot exceed 100");
  if (ReconnectJitter && *ReconnectJitter < Duration::zero()) {
    return NewValidationError("reconnect_jitter cannot be negative");
  }
  return {};
}

Error SendConfig::Validate() const {
  if (Interval <= Duration::zero()) return NewValidationError("interval must be positive");
  if (Interval < std::chrono::seconds(1)) {
    return NewValidationError("interval cannot be less than 1 second");
  }
  if (Interval > std::chrono::hours(1)) {
    return NewValidationError("interval cannot exceed 1 hour");
  }
  if (Jitter < Duration::zero()) return NewValidationError("jitter cannot be negative");
  if (Jitter > Interval) return NewValidationError("jitter cannot exceed interval");
  return {};
}

Error DiskConfig::Validate() const {
  if (Error err = checkRegex(DeviceExclude, "invalid device_exclude regex")) return err;
  return checkRegex(DeviceInclude, "invalid device_include regex");
}

Error FilesystemConfig::Validate() const {
  if (Error err = checkRegex(MountPointsExclude, "invalid mount_points_exclude regex")) return err;
  return checkRegex(FSTypesExclude, "invalid fs_types_exclude regex");
}

Error NetworkConfig::Validate() const {
  if (Error err = checkRegex(DeviceExclude, "invalid device_exclude regex")) return err;
  return checkRegex(DeviceInclude, "invalid device_include regex");
}

// Judged also while the collector is off, like the expressions.
Error TextfileConfig::Validate() const {
  if (!Directory.empty() && Directory.front() != '/') {
    return NewValidationError("textfile directory must be absolute");
  }
  return {};
}

namespace {

// The expressions and paths of a disabled collector are judged too: enabling it later by a
// reload must not be the moment a bad value is discovered.
std::vector<Error> collectorProblems(const CollectorConfig& c) {
  std::vector<Error> out;
  auto add = [&](Error err, const char* what) {
    if (err) out.push_back(WrapValidationError(std::move(err), what));
  };
  add(c.Disk.Validate(), "disk");
  add(c.Filesystem.Validate(), "filesystem");
  add(c.Network.Validate(), "network");
  add(c.Textfile.Validate(), "textfile");
  return out;
}

bool contains(const auto& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One problem per label at most, every label judged.
std::vector<Error> labelProblems(const std::map<std::string, std::string>& labels) {
  static const RE2 kNamePattern("^[a-zA-Z_][a-zA-Z0-9_]*$");
  std::vector<Error> out;
  for (const auto& [name, value] : labels) {
    if (!RE2::FullMatch(name, kNamePattern)) {
      out.push_back(NewValidationError("invalid label name: " + name +
                                       " (must match ^[a-zA-Z_][a-zA-Z0-9_]*$)"));
    } else if (name.starts_with("__")) {
      out.push_back(NewValidationError("label name cannot start with __: " + name));
    } else if (contains(kReservedLabelNames, name) || contains(kCollectorLabelNames, name)) {
      out.push_back(NewValidationError("label name is set by the agent: " + name));
    } else if (value.size() > kMaxStaticLabelValueBytes) {
      out.push_back(NewValidationError("label value cannot exceed " +
                                       std::to_string(kMaxStaticLabelValueBytes) +
                                       " bytes: " + name));
    }
  }
  return out;
}

}  // namespace

Error CollectorConfig::Validate() const { return CollectErrorsOf(collectorProblems(*this)); }

Error DiskBackupConfig::Validate() const {
  if (Enabled && Path.empty()) {
    return NewValidationError("path is required when disk backup is enabled");
  }
  if (!Path.empty() && Path.front() != '/') {
    return NewValidationError("disk backup path must be absolute");
  }
  return {};
}

// The bounds apply whether or not the cache is enabled, so a reload that enables it cannot fail
// on values that were accepted before.
Error CacheConfig::Validate() const {
  if (MaxSizeMB < 1) return NewValidationError("max_size_mb must be positive");
  if (MaxSizeMB > 10000) return NewValidationError("max_size_mb cannot exceed 10000 MB");
  if (RetryIntervalSeconds < 1) {
    return NewValidationError("retry_interval_seconds must be positive");
  }
  if (RetryIntervalSeconds > 3600) {
    return NewValidationError("retry_interval_seconds cannot exceed 3600 seconds (1 hour)");
  }
  if (MaxRetryAttempts < 0) return NewValidationError("max_retry_attempts cannot be negative");
  if (MaxRetryAttempts > 1000) return NewValidationError("max_retry_attempts cannot exceed 1000");
  if (MaxEnvelopeSeries < 1) return NewValidationError("max_envelope_series must be positive");
  if (MaxEnvelopeSeries > 1000000) {
    return NewValidationError("max_envelope_series cannot exceed 1000000");
  }
  if (MaxEnvelopeBytes < 65536) {
    return NewValidationError("max_envelope_bytes cannot be less than 65536");
  }
  if (MaxEnvelopeBytes > 268435456) {
    return NewValidationError("max_envelope_bytes cannot exceed 268435456");
  }
  if (Error err = DiskBackup.Validate()) return WrapValidationError(err, "disk_backup");
  return {};
}

namespace {

// host:port, [v6]:port or :port; the host an IP address or localhost.
bool validListenAddress(const std::string& text) {
  static const RE2 kPattern(R"(^(\[([0-9A-Fa-f:.]+)\]|([^:\[\]]*)):([0-9]{1,5})$)");
  std::string v6;
  std::string host;
  std::string port;
  if (!RE2::FullMatch(text, kPattern, nullptr, &v6, &host, &port)) return false;
  if (std::stoi(port) > 65535) return false;
  unsigned char addr[16];
  if (!v6.empty()) return inet_pton(AF_INET6, v6.c_str(), addr) == 1;
  return host.empty() || host == "localhost" || inet_pton(AF_INET, host.c_str(), addr) == 1;
}

Error readableFile(const std::string& path, const char* key) {
  if (path.empty()) return {};
  std::ifstream in(path);
  if (!in) return NewValidationError(std::string(key) + ": cannot read " + path);
  return {};
}

// One problem per key at most, every key judged.
std::vector<Error> webProblems(const WebConfig& w) {
  std::vector<Error> out;
  if (!w.ListenAddress.empty() && !validListenAddress(w.ListenAddress)) {
    out.push_back(NewValidationError("invalid listen_address: " + w.ListenAddress +
                                     " (want host:port, [host]:port or :port, the host an IP "
                                     "address or localhost)"));
  }
  static const RE2 kBcrypt(R"(^\$2[aby]\$(0[4-9]|[12][0-9]|3[01])\$[./A-Za-z0-9]{53}$)");
  for (const auto& [user, hash] : w.BasicAuthUsers) {
    if (user.empty() || user.find(':') != std::string::npos) {
      out.push_back(NewValidationError("basic_auth_users: invalid user name \"" + user + "\""));
    } else if (!RE2::FullMatch(hash, kBcrypt)) {
      // The value is never echoed: it may be a password written where a hash belongs.
      out.push_back(NewValidationError("basic_auth_users: the hash of " + user +
                                       " is not a bcrypt hash ($2a$, $2b$ or $2y$)"));
    }
  }
  if (w.TLS.CertFile.empty() != w.TLS.KeyFile.empty()) {
    out.push_back(NewValidationError("tls: cert_file and key_file must be set together"));
  }
  if (!w.TLS.ClientCAFile.empty() && w.TLS.CertFile.empty()) {
    out.push_back(NewValidationError("tls: client_ca_file needs cert_file and key_file"));
  }
  for (const Error& err :
       {readableFile(w.TLS.CertFile, "tls.cert_file"), readableFile(w.TLS.KeyFile, "tls.key_file"),
        readableFile(w.TLS.ClientCAFile, "tls.client_ca_file")}) {
    if (err) out.push_back(err);
  }
  return out;
}

}  // namespace

Error WebConfig::Validate() const { return CollectErrorsOf(webProblems(*this)); }

Error Config::validateMetricsPrefix() const {
  if (MetricsPrefix.empty()) return NewValidationError("metrics_prefix cannot be empty");
  if (MetricsPrefix.back() != '_') {
    return NewValidationError("metrics_prefix must end with underscore");
  }
  static const RE2 kPrefixPattern("^[a-zA-Z_][a-zA-Z0-9_]*_$");
  if (!RE2::FullMatch(MetricsPrefix, kPrefixPattern)) {
    return NewValidationError(
        "metrics_prefix must contain only alphanumeric characters and underscores, and start with "
        "a letter or underscore");
  }
  return {};
}

Error Config::validateMetricsNaming() const {
  if (MetricsNaming != kMetricsNamingHalvern && MetricsNaming != kMetricsNamingNode) {
    return NewValidationError("invalid metrics_naming: " + MetricsNaming +
                              " (valid: halvern, node)");
  }
  return {};
}

Error Config::validateLabels() const { return CollectErrorsOf(labelProblems(Labels)); }

// Every section is checked even after a failure, so the user sees all problems at once.
Error Config::Validate() const {
  auto wrapped = [](Error err, const char* what) {
    return err ? WrapValidationError(std::move(err), what) : Error();
  };
  return CollectErrors({
      wrapped(Log.Validate(), "log configuration"),
      wrapped(Varnholt.Validate(), "varnholt configuration"),
      wrapped(Send.Validate(), "send configuration"),
      wrapped(Collector.Validate(), "collector configuration"),
      wrapped(Cache.Validate(), "cache configuration"),
      wrapped(validateMetricsPrefix(), "metrics_prefix"),
      wrapped(validateMetricsNaming(), "metrics_naming"),
      wrapped(validateLabels(), "labels configuration"),
      wrapped(Web.Validate(), "web configuration"),
  });
}

std::vector<Error> ValidationProblems(const Config& c) {
  std::vector<Error> out;
  auto add = [&](Error err, const char* what) {
    if (err) out.push_back(WrapValidationError(std::move(err), what));
  };
  add(c.Log.Validate(), "log configuration");
  add(c.Varnholt.Validate(), "varnholt configuration");
  add(c.Send.Validate(), "send configuration");
  for (Error& err : collectorProblems(c.Collector)) add(err, "collector configuration");
  add(c.Cache.Validate(), "cache configuration");
  add(c.validateMetricsPrefix(), "metrics_prefix");
  add(c.validateMetricsNaming(), "metrics_naming");
  for (Error& err : labelProblems(c.Labels)) add(err, "labels configuration");
  for (Error& err : webProblems(c.Web)) add(err, "web configuration");
  return out;
}

bool systemCollectorEnabled(const Config& c) {
  const SystemConfig& s = c.Collector.System;
  if (s.EnabledSet) return s.Enabled;
  return s.Enabled || c.MetricsNaming == kMetricsNamingNode;
}

Duration effectiveReconnectJitter(const Config& c) {
  if (c.Varnholt.ReconnectJitter) return *c.Varnholt.ReconnectJitter;
  return std::min<Duration>(c.Send.Interval, std::chrono::seconds(5));
}

}  // namespace halvern
