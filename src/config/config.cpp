// Defaults and validation of the configuration record.
#include "config/config.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include "common/file_util.h"
#include "common/listen_address.h"
#include "config/auth.h"
#include "config/proxy_url.h"

namespace halvern {
namespace {

// The accepted log levels. LogConfig::validate compares Level against these exactly, so the match
// is case-sensitive and "INFO" is refused.
constexpr std::array<std::string_view, 6> kLogLevels = {"debug", "info",  "warn",
                                                        "error", "fatal", "panic"};
constexpr std::array<std::string_view, 4> kURLSchemes = {"http://", "https://", "ws://", "wss://"};

// Compiles `pattern` with the same syntax the collectors apply it with; an invalid pattern is a
// problem of `key` naming the parser's message.
void checkRegex(ProblemList& problems, std::string_view key, const std::string& pattern) {
  // An empty pattern is neither compiled nor reported, so an include or exclude left unset always
  // passes.
  if (pattern.empty()) return;
  RE2::Options options;
  // With error logging off, RE2 writes nothing of its own, and the parser's message reaches the
  // user only through the problem added below.
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) problems.add(key, "invalid regex: " + re.error());
}

// Has `part` judge itself with its problems' keys under `key`.
void validateSection(ProblemList& problems, std::string_view key, const auto& part) {
  // The section list appends to the same vector as `problems`. Problems therefore keep the order
  // in which the records add them, with `key` prefixed to each of their keys.
  ProblemList section = problems.section(key);
  part.validate(section);
}

bool contains(const auto& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string ConfigProblem::text() const {
  std::string out;
  if (line > 0) out = "line " + std::to_string(line) + ": ";
  return out + key + ": " + message;
}

void ProblemList::add(std::string_view key, std::string message) {
  // The key is joined under the list's path; for example, path "varnholt.tls" and key "ca_file"
  // give "varnholt.tls.ca_file". The line starts at 0 and only validationProblems fills it in.
  std::string full = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  out_->push_back({std::move(full), std::move(message), 0});
}

ProblemList ProblemList::section(std::string_view key) const {
  // Sections nest by joining paths: "cache", then "disk_backup", gives "cache.disk_backup".
  return ProblemList(*out_, path_.empty() ? std::string(key) : path_ + "." + std::string(key));
}

Config defaultConfig() { return Config{}; }

void LogConfig::validate(ProblemList& problems) const {
  if (!contains(kLogLevels, Level)) {
    problems.add("level", "invalid log level: " + Level +
                              " (valid: debug, info, warn, error, fatal, panic)");
  }
  if (Format != "json" && Format != "fmt") {
    problems.add("format", "invalid log format: " + Format + " (valid: json, fmt)");
  }
}

void VarnholtConfig::validate(ProblemList& problems) const {
  bool knownScheme = false;
  for (std::string_view s : kURLSchemes) knownScheme = knownScheme || URL.starts_with(s);
  // An empty URL gets only "cannot be empty" and never the scheme message as well.
  if (URL.empty()) {
    problems.add("url", "cannot be empty");
  } else if (!knownScheme) {
    problems.add("url", "must have a valid scheme (http://, https://, ws://, wss://)");
  }
  // The accepted range is above zero up to 300 seconds inclusive; 300s exactly passes.
  if (Timeout <= Duration::zero()) {
    problems.add("timeout", "must be positive");
  } else if (Timeout > std::chrono::seconds(300)) {
    problems.add("timeout", "cannot exceed 300 seconds (5 minutes)");
  }
  if (UserUUID.empty()) problems.add("user_uuid", "cannot be empty");
  if (AgentToken.empty()) problems.add("agent_token", "cannot be empty");
  if (MachineID.empty()) problems.add("machine_id", "cannot be empty");
  // The accepted range is 0 to 100 inclusive.
  if (AuthRetryAttempts < 0) {
    problems.add("auth_retry_attempts", "cannot be negative");
  } else if (AuthRetryAttempts > 100) {
    problems.add("auth_retry_attempts", "cannot exceed 100");
  }
  // Only a value the file set is judged. Zero is accepted and switches the wait off.
  if (ReconnectJitter && *ReconnectJitter < Duration::zero()) {
    problems.add("reconnect_jitter", "cannot be negative");
  }
  // The proxy is parsed only when set; an empty value defers to the environment.
  if (!ProxyURL.empty()) {
    // The URL may carry a password: the parser's texts never echo it.
    if (Result<ProxyAddress> proxy = parseProxyAddress(ProxyURL); !proxy) {
      problems.add("proxy_url", proxy.error().text());
    }
  }
  ProblemList tls = problems.section("tls");
  // Every readability problem lands under "varnholt.tls". An empty path is skipped, and the error
  // text comes from openRegularFile.
  auto readable = [&tls](std::string_view key, const std::string& path) {
    if (path.empty()) return;
    if (Result<FileDescriptor> fd = openRegularFile(path); !fd) {
      tls.add(key, "cannot read the file: " + fd.error().text());
    }
  };
  readable("ca_file", TLS.CAFile);
  // When exactly one of the pair is set, the problem goes to the key that is set. The readability
  // checks still run afterwards, so the set file can also get a second problem.
  if (TLS.CertFile.empty() && !TLS.KeyFile.empty()) {
    tls.add("key_file", "a client key needs its certificate: set cert_file too");
  } else if (!TLS.CertFile.empty() && TLS.KeyFile.empty()) {
    tls.add("cert_file", "a client certificate needs its key: set key_file too");
  }
  readable("cert_file", TLS.CertFile);
  if (!TLS.KeyFile.empty()) {
    // The key file is judged by readPrivateKeyFile rather than the `readable` helper. Its error
    // text becomes the problem as it stands.
    if (Result<Secret> key = readPrivateKeyFile(TLS.KeyFile); !key) {
      tls.add("key_file", key.error().text());
    }
  }
  // The pattern is compiled once per process. It limits the characters only, not the structure, so
  // "a..b" or ":::" pass.
  static const RE2 kServerName(R"(^[A-Za-z0-9._:-]+$)");
  if (!TLS.ServerName.empty() && !RE2::FullMatch(TLS.ServerName, kServerName)) {
    tls.add("server_name",
            "invalid server name: " + TLS.ServerName + " (want a DNS name or an IP address)");
  }
}

void SendConfig::validate(ProblemList& problems) const {
  // The checks stop at the first failure. For example, 0 gives "must be positive", 500ms gives
  // "cannot be less than 1 second", and 2h gives "cannot exceed 1 hour".
  if (Interval <= Duration::zero()) {
    problems.add("interval", "must be positive");
  } else if (Interval < std::chrono::seconds(1)) {
    problems.add("interval", "cannot be less than 1 second");
  } else if (Interval > std::chrono::hours(1)) {
    problems.add("interval", "cannot exceed 1 hour");
  }
  if (Jitter < Duration::zero()) {
    problems.add("jitter", "cannot be negative");
  } else if (Jitter > Interval && Interval > Duration::zero()) {
    problems.add("jitter", "cannot exceed send.interval");
  }
}

void DiskConfig::validate(ProblemList& problems) const {
  checkRegex(problems, "device_exclude", DeviceExclude);
  checkRegex(problems, "device_include", DeviceInclude);
}

void FilesystemConfig::validate(ProblemList& problems) const {
  checkRegex(problems, "mount_points_exclude", MountPointsExclude);
  checkRegex(problems, "fs_types_exclude", FSTypesExclude);
}

void NetworkConfig::validate(ProblemList& problems) const {
  checkRegex(problems, "device_exclude", DeviceExclude);
  checkRegex(problems, "device_include", DeviceInclude);
}

// Judged also while the collector is off, like the expressions.
void TextfileConfig::validate(ProblemList& problems) const {
  // Only the leading '/' is checked. An empty directory passes here.
  if (!Directory.empty() && Directory.front() != '/') {
    problems.add("directory", "must be absolute");
  }
}

// The expressions and paths of a disabled collector are judged too: enabling it later by a
// reload must not be the moment a bad value is discovered.
void CollectorConfig::validate(ProblemList& problems) const {
  // The order of these calls is the order of the collector problems in the combined error.
  validateSection(problems, "disk", Disk);
  validateSection(problems, "filesystem", Filesystem);
  validateSection(problems, "network", Network);
  validateSection(problems, "textfile", Textfile);
}

void DiskBackupConfig::validate(ProblemList& problems) const {
  // A relative path is refused even while disk backup is disabled.
  if (Enabled && Path.empty()) {
    problems.add("path", "is required when disk backup is enabled");
  } else if (!Path.empty() && Path.front() != '/') {
    problems.add("path", "must be absolute");
  }
}

// The bounds apply whether or not the cache is enabled, so a reload that enables it cannot fail
// on values that were accepted before.
void CacheConfig::validate(ProblemList& problems) const {
  // Both bounds are inclusive, and each key gets at most one problem. For example,
  // MaxEnvelopeBytes of 65535 gives "cannot be less than 65536", while 268435456 passes.
  auto bounded = [&](std::string_view key, std::int64_t value, std::int64_t low, std::int64_t high,
                     std::string_view lowText, std::string_view highText) {
    if (value < low) {
      problems.add(key, std::string(lowText));
    } else if (value > high) {
      problems.add(key, std::string(highText));
    }
  };
  bounded("max_size_mb", MaxSizeMB, 1, 10000, "must be positive", "cannot exceed 10000 MB");
  bounded("retry_interval_seconds", RetryIntervalSeconds, 1, 3600, "must be positive",
          "cannot exceed 3600 seconds (1 hour)");
  // Zero retry attempts are allowed, unlike the other bounds here, which start at 1 or above.
  bounded("max_retry_attempts", MaxRetryAttempts, 0, 1000, "cannot be negative",
          "cannot exceed 1000");
  bounded("max_envelope_series", MaxEnvelopeSeries, 1, 1000000, "must be positive",
          "cannot exceed 1000000");
  bounded("max_envelope_bytes", MaxEnvelopeBytes, 65536, 268435456, "cannot be less than 65536",
          "cannot exceed 268435456");
  validateSection(problems, "disk_backup", DiskBackup);
}

namespace {

// The file is opened only to prove it can be read, and the message names the path. An empty path
// is skipped.
void requireReadable(ProblemList& problems, std::string_view key, const std::string& path) {
  if (path.empty()) return;
  std::ifstream in(path);
  if (!in) problems.add(key, "cannot read " + path);
}

}  // namespace

// One problem per key at most, every key judged.
void WebConfig::validate(ProblemList& problems) const {
  // An empty listen address is valid and leaves the endpoints off.
  if (!ListenAddress.empty() && !parseListenAddress(ListenAddress)) {
    problems.add("listen_address", "invalid listen_address: " + ListenAddress +
                                       " (want host:port, [host]:port or :port, the host an IP "
                                       "address or localhost)");
  }
  // The pattern requires prefix $2a$, $2b$ or $2y$, a two-digit cost from 04 to 31, then exactly
  // 53 characters of salt and hash.
  static const RE2 kBcrypt(R"(^\$2[aby]\$(0[4-9]|[12][0-9]|3[01])\$[./A-Za-z0-9]{53}$)");
  for (const auto& [user, hash] : BasicAuthUsers) {
    // A name problem is keyed on "basic_auth_users" itself. A hash problem is keyed on
    // "basic_auth_users.<user>". A user with a bad name never has its hash judged.
    if (user.empty() || user.find(':') != std::string::npos) {
      problems.add("basic_auth_users", "invalid user name \"" + user + "\"");
    } else if (!RE2::FullMatch(hash, kBcrypt)) {
      // The value is never echoed: it may be a password written where a hash belongs.
      problems.add("basic_auth_users." + user,
                   "the hash of " + user + " is not a bcrypt hash ($2a$, $2b$ or $2y$)");
    }
  }
  ProblemList tls = problems.section("tls");
  // The two emptiness flags differ exactly when one file is set without the other.
  if (TLS.CertFile.empty() != TLS.KeyFile.empty()) {
    tls.add("cert_file", "cert_file and key_file must be set together");
  }
  if (!TLS.ClientCAFile.empty() && TLS.CertFile.empty()) {
    tls.add("client_ca_file", "client_ca_file needs cert_file and key_file");
  }
  // Readability is checked whatever the pairing checks found.
  requireReadable(tls, "cert_file", TLS.CertFile);
  requireReadable(tls, "key_file", TLS.KeyFile);
  requireReadable(tls, "client_ca_file", TLS.ClientCAFile);
}

void HostConfig::validate(ProblemList& problems) const {
  // Pointers to the members avoid copying the strings. An empty path and a relative one ("proc")
  // get the same message.
  for (const auto& [key, path] :
       {std::pair{"proc_path", &ProcPath}, std::pair{"sys_path", &SysPath},
        std::pair{"root_path", &RootPath}, std::pair{"udev_path", &UdevPath}}) {
    if (path->empty() || path->front() != '/') problems.add(key, "must be an absolute path");
  }
}

Result<std::string> expandEnvironment(std::string_view text,
                                      const std::function<const char*(const char*)>& lookup) {
  static const RE2 kName("[A-Za-z_][A-Za-z0-9_]*");
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    // When no "${" remains, ref is npos and substr clamps the length, so the rest of the text is
    // appended before the break below.
    const std::size_t ref = text.find("${", at);
    out.append(text.substr(at, ref - at));
    if (ref == std::string_view::npos) break;
    const std::size_t end = text.find('}', ref);
    // Without a closing brace the length is forced to 0, so the subtraction cannot wrap; the error
    // below then reports it.
    const std::string name(text.substr(ref + 2, end == std::string_view::npos ? 0 : end - ref - 2));
    // For example, "${}", "${1A}" and an unclosed "${HOST" all fail, quoting the text from the
    // reference onward. A '$' or '}' outside a reference is copied unchanged.
    if (end == std::string_view::npos || !RE2::FullMatch(name, kName)) {
      return Error::make("malformed environment reference at \"" + std::string(text.substr(ref)) +
                         "\" (want ${NAME})");
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the agent changes its environment
    const char* value = lookup ? lookup(name.c_str()) : std::getenv(name.c_str());
    // An unset variable and an empty one fail alike, so a reference never expands to nothing.
    if (value == nullptr || *value == '\0') {
      return Error::make("environment variable " + name + " is not set");
    }
    out += value;
    // Scanning resumes after the brace and the value is not rescanned. For example,
    // "node-${NODE}-a" with NODE=w1 gives "node-w1-a".
    at = end + 1;
  }
  return out;
}

void Config::validateMetricsPrefix(ProblemList& problems) const {
  static const RE2 kPrefixPattern("^[a-zA-Z_][a-zA-Z0-9_]*_$");
  // The checks narrow in turn: empty, then no trailing '_', then the full pattern. For example,
  // "1abc_" reaches the third check and fails it.
  if (MetricsPrefix.empty()) {
    problems.add("metrics_prefix", "cannot be empty");
  } else if (MetricsPrefix.back() != '_') {
    problems.add("metrics_prefix", "must end with underscore");
  } else if (!RE2::FullMatch(MetricsPrefix, kPrefixPattern)) {
    problems.add("metrics_prefix",
                 "must contain only alphanumeric characters and underscores, and start with a "
                 "letter or underscore");
  }
}

void Config::validateMetricsNaming(ProblemList& problems) const {
  // The comparison is exact and case-sensitive: "Node" is refused.
  if (MetricsNaming != kMetricsNamingHalvern && MetricsNaming != kMetricsNamingNode) {
    problems.add("metrics_naming", "invalid value: " + MetricsNaming + " (valid: halvern, node)");
  }
}

// One problem per label at most, every label judged, in name order.
void Config::validateLabels(ProblemList& problems) const {
  static const RE2 kNamePattern("^[a-zA-Z_][a-zA-Z0-9_]*$");
  ProblemList labels = problems.section("labels");
  // Labels is a std::map, so problems come out in name order.
  for (const auto& [name, value] : Labels) {
    // Each label stops at its first failure. The value length is judged only for an acceptable
    // name, so "job" is refused as set by the agent whatever its value.
    if (!RE2::FullMatch(name, kNamePattern)) {
      labels.add(name, "invalid label name (must match ^[a-zA-Z_][a-zA-Z0-9_]*$)");
    } else if (name.starts_with("__")) {
      labels.add(name, "label name cannot start with __");
    } else if (contains(kReservedLabelNames, name) || contains(kCollectorLabelNames, name)) {
      labels.add(name, "label name is set by the agent");
    } else if (value.size() > kMaxStaticLabelValueBytes) {
      labels.add(name, "label value cannot exceed " + std::to_string(kMaxStaticLabelValueBytes) +
                           " bytes");
    }
  }
}

// Every section is checked, and every key of it, so the user sees all problems at once.
void Config::validate(ProblemList& problems) const {
  validateSection(problems, "log", Log);
  validateSection(problems, "varnholt", Varnholt);
  validateSection(problems, "send", Send);
  validateSection(problems, "collector", Collector);
  validateSection(problems, "cache", Cache);
  validateMetricsPrefix(problems);
  validateMetricsNaming(problems);
  validateLabels(problems);
  validateSection(problems, "web", Web);
  validateSection(problems, "host", Host);
  // Instance is expanded with the process environment at validation time, and the expanded result,
  // not the raw text, is held to the 1024-byte limit.
  if (!Instance.empty()) {
    Result<std::string> instance = expandEnvironment(Instance);
    if (!instance) {
      problems.add("instance", instance.error().text());
    } else if (instance->size() > kMaxStaticLabelValueBytes) {
      problems.add("instance",
                   "cannot exceed " + std::to_string(kMaxStaticLabelValueBytes) + " bytes");
    }
  }
}

// Each problem becomes its own validation error carrying the full text, including the line prefix
// when it is set.
Error problemsError(const std::vector<ConfigProblem>& problems) {
  std::vector<Error> errors;
  errors.reserve(problems.size());
  for (const ConfigProblem& p : problems) {
    errors.push_back(NewValidationError(p.text()));
  }
  return collectErrorsOf(errors);
}

// No findings are passed, so these texts never carry a line.
Error Config::validate() const { return problemsError(validationProblems(*this)); }

std::vector<ConfigProblem> validationProblems(const Config& c, const KeyFindings* findings) {
  std::vector<ConfigProblem> out;
  ProblemList problems(out);
  c.validate(problems);
  // Without findings every line stays 0.
  if (findings == nullptr) return out;
  // A key the file does not write (a default judged with another key's value) takes the line of
  // the closest section it does.
  for (ConfigProblem& p : out) {
    // The key is walked up one dotted level at a time until a written key is found. For example,
    // an unwritten "cache.disk_backup.path" takes the line of "cache.disk_backup" if the file
    // writes it, and stays 0 if no ancestor is written.
    for (std::string key = p.key; !key.empty() && p.line == 0;) {
      if (auto it = findings->lines.find(key); it != findings->lines.end()) {
        p.line = it->second;
      } else {
        const std::size_t dot = key.rfind('.');
        key.resize(dot == std::string::npos ? 0 : dot);
      }
    }
  }
  return out;
}

// A value the file set, zero included, is used as it stands. Otherwise the bound is
// min(send.interval, 5s): an interval of 2s gives 2s, and 30s gives 5s.
Duration effectiveReconnectJitter(const Config& c) {
  if (c.Varnholt.ReconnectJitter) return *c.Varnholt.ReconnectJitter;
  return std::min<Duration>(c.Send.Interval, std::chrono::seconds(5));
}

}  // namespace halvern
