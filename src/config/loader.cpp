// Loading: defaults, then the YAML file laid over them, then validation.
//
// yaml-cpp gives an untyped tree; the typing rules (what counts as null, a boolean, an integer,
// a duration) are applied here, and every yaml-cpp exception is turned into an error value.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_util.h"
#include "common/number.h"
#include "config/config.h"

namespace halvern {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
// Far deeper than any configuration needs, far below what costs the reader noticeable time.
constexpr int kMaxFlowNesting = 100;

bool isDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isPrefixedInt(std::string_view s, std::string_view prefix, std::string_view digits) {
  if (!s.starts_with(prefix) || s.size() == prefix.size()) return false;
  return s.substr(prefix.size()).find_first_not_of(digits) == std::string_view::npos;
}

bool isInt(std::string_view s) {
  return isDecimal(s) || isPrefixedInt(s, "0x", "0123456789abcdefABCDEF") ||
         isPrefixedInt(s, "0o", "01234567");
}

bool isFloat(std::string_view s) {
  static constexpr std::string_view kSpecial[] = {".inf",  ".Inf",  ".INF",  "+.inf",
                                                  "+.Inf", "+.INF", "-.inf", "-.Inf",
                                                  "-.INF", ".nan",  ".NaN",  ".NAN"};
  for (std::string_view k : kSpecial) {
    if (s == k) return true;
  }
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool digits = false;
  bool dot = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      digits = true;
    } else if (s[i] == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i == s.size()) return dot;
  if (s[i] != 'e' && s[i] != 'E') return false;
  return isDecimal(s.substr(i + 1));
}

// The YAML core-schema kind of a scalar ("str", "int", "bool", "float", "null"), so that error
// texts can say what was found.
std::string scalarKind(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag.starts_with(kTagPrefix)) return tag.substr(kTagPrefix.size());
  if (tag != "?") return "str";  // quoted, block or locally tagged scalar
  const std::string& s = node.Scalar();
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return "bool";
  }
  if (isInt(s)) return "int";
  if (isFloat(s)) return "float";
  return "str";
}

bool isMergeKey(const YAML::Node& key) {
  if (!key.IsScalar() || key.Scalar() != "<<") return false;
  return key.Tag() == "?" || key.Tag() == std::string(kTagPrefix) + "merge";
}

struct Entry {
  YAML::Node key;
  YAML::Node value;
};

// Far more than any configuration file holds; bounds the work a hostile file of merges and
// aliases can cause, since an alias repeats a whole block without costing its text again.
constexpr int kMaxMergeDepth = 16;
constexpr std::size_t kMaxMergedEntries = 100000;
// Unknown blocks are only walked to name their keys; past these bounds the rest goes unnamed.
constexpr int kMaxUnknownDepth = 16;
constexpr std::size_t kMaxUnknownVisits = 10000;

std::string lineOf(const YAML::Node& node) { return std::to_string(node.Mark().line + 1); }

// The entries of a mapping with YAML 1.1 merge keys applied: its own keys in document order,
// then the keys of each merged mapping (`<<: *a`, or `<<: [*a, *b]`) that are not present yet,
// so own keys win over merged ones and earlier sources over later ones. `budget` counts the
// entries looked at.
Error mergedEntries(const YAML::Node& map, std::vector<Entry>& out, std::size_t& budget,
                    int depth = 0) {
  if (depth > kMaxMergeDepth) {
    return Error::make("line " + lineOf(map) + ": merge keys nested too deeply (more than " +
                       std::to_string(kMaxMergeDepth) + " levels)");
  }
  std::size_t first = out.size();
  std::vector<YAML::Node> sources;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (budget == 0) {
      return Error::make("line " + lineOf(map) + ": too many merged keys (more than " +
                         std::to_string(kMaxMergedEntries) + ")");
    }
    --budget;
    if (isMergeKey(it->first)) {
      sources.push_back(it->second);
    } else {
      out.push_back({it->first, it->second});
    }
  }
  if (sources.empty()) return {};
  std::set<std::string> present;
  for (std::size_t i = first; i < out.size(); ++i) {
    if (out[i].key.IsScalar()) present.insert(out[i].key.Scalar());
  }
  for (const YAML::Node& source : sources) {
    std::vector<YAML::Node> maps;
    if (source.IsMap()) {
      maps.push_back(source);
    } else if (source.IsSequence()) {
      for (auto it = source.begin(); it != source.end(); ++it) maps.push_back(*it);
    }
    bool valid = !maps.empty() || (source.IsSequence() && source.size() == 0);
    for (const YAML::Node& m : maps) valid = valid && m.IsMap();
    if (!valid) {
      return Error::make("line " + lineOf(source) + ": map merge requires map or seq of maps");
    }
    for (const YAML::Node& m : maps) {
      std::vector<Entry> merged;
      if (Error err = mergedEntries(m, merged, budget, depth + 1)) return err;
      for (Entry& e : merged) {
        if (e.key.IsScalar() && !present.insert(e.key.Scalar()).second) continue;
        out.push_back(std::move(e));
      }
    }
  }
  return {};
}

// The text of a key in a dotted path.
std::string keyText(const YAML::Node& key) {
  if (key.IsScalar()) return key.Scalar().empty() ? "\"\"" : key.Scalar();
  if (key.IsNull()) return "null";
  return key.IsSequence() ? "(sequence key)" : "(mapping key)";
}

std::string joinKey(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Collects type errors over the whole document, each naming its line, so one run of the agent
// shows every mistake in the file; and, when asked, every key the record does not know.
class Decoder {
 public:
  explicit Decoder(KeyFindings* findings) : findings_(findings) {}

  Error result() const {
    if (problems_.empty()) return {};
    std::string text;
    for (const std::string& p : problems_) {
      if (!text.empty()) text += "; ";
      text += p;
    }
    return Error::make(std::move(text));
  }

  // A scalar is shown by value, a collection by its kind only.
  void mismatch(const YAML::Node& node, std::string_view into, std::string_view detail = {}) {
    std::string found;
    if (node.IsScalar()) {
      std::string value = node.Scalar();
      if (value.size() > 40) value = value.substr(0, 37) + "...";
      found = "!!" + scalarKind(node) + " `" + value + "`";
    } else if (node.IsSequence()) {
      found = "!!seq";
    } else {
      found = "!!map";
    }
    std::string p =
        "line " + lineOf(node) + ": cannot unmarshal " + found + " into " + std::string(into);
    if (!detail.empty()) {
      p += " (";
      p += detail;
      p += ')';
    }
    problems_.push_back(std::move(p));
  }

  // A null written as `!!null` (with or without a null text) counts as the plain null: the key
  // keeps its default.
  static bool isNull(const YAML::Node& node) {
    if (node.IsNull()) return true;
    if (!node.IsScalar() || !nullTagged(node)) return false;
    const std::string& s = node.Scalar();
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
  }

  void text(const YAML::Node& node, std::string& out) {
    if (isNull(node)) return;
    if (!node.IsScalar() || nullTagged(node)) return mismatch(node, "string");
    out = node.Scalar();
  }

  // True when the node set a value.
  bool boolean(const YAML::Node& node, bool& out) {
    if (isNull(node)) return false;
    if (node.IsScalar() && node.Tag() == "?") {
      static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                                   "on",   "On",   "ON",   "y",   "Y"};
      static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO",
                                                    "off",   "Off",   "OFF",   "n",  "N"};
      const std::string& s = node.Scalar();
      for (std::string_view t : kTrue) {
        if (s == t) {
          out = true;
          return true;
        }
      }
      for (std::string_view f : kFalse) {
        if (s == f) {
          out = false;
          return true;
        }
      }
    } else if (node.IsScalar() && node.Tag() == std::string(kTagPrefix) + "bool") {
      const std::string& s = node.Scalar();
      if (s == "true" || s == "True" || s == "TRUE") {
        out = true;
        return true;
      }
      if (s == "false" || s == "False" || s == "FALSE") {
        out = false;
        return true;
      }
    }
    mismatch(node, "bool");
    return false;
  }

  void integer(const YAML::Node& node, std::int64_t& out) {
    if (isNull(node)) return;
    if (!node.IsScalar() || scalarKind(node) != "int") return mismatch(node, "int64");
    // YAML's integer forms: a sign, then decimal digits, or "0x" or "0o" and digits in that base.
    constexpr NumberSyntax kYamlInt{.plus = true, .minus = true, .basePrefix = true};
    if (parseWholeNumber(node.Scalar(), out, kYamlInt) != std::errc()) {
      return mismatch(node, "int64", "out of range");
    }
  }

  // Durations are texts with a unit; a bare number other than 0 has no unit and is refused.
  void duration(const YAML::Node& node, Duration& out) {
    if (isNull(node)) return;
    if (!node.IsScalar() || nullTagged(node)) return mismatch(node, "duration");
    Result<Duration> d = parseDuration(node.Scalar());
    if (!d) return mismatch(node, "duration", d.error().text());
    out = *d;
  }

  void duration(const YAML::Node& node, std::optional<Duration>& out) {
    if (isNull(node)) return;
    Duration d{};
    std::size_t before = problems_.size();
    duration(node, d);
    if (problems_.size() == before) out = d;
  }

  // A free mapping of names to texts; any scalar value is taken as written, a null one adds
  // nothing.
  void stringMap(const YAML::Node& node, const std::string& path,
                 std::map<std::string, std::string>& out) {
    if (isNull(node)) return;
    if (!node.IsMap()) return mismatch(node, "map[string]string");
    std::vector<Entry> entries;
    if (Error err = mergedEntries(node, entries, mergeBudget_)) {
      problems_.push_back(err.text());
      return;
    }
    std::map<std::string, int> seen;
    for (const Entry& e : entries) {
      if (!e.key.IsScalar() || nullTagged(e.key)) {
        mismatch(e.key, "string");
        continue;
      }
      const std::string keyPath = joinKey(path, keyText(e.key));
      noteKey(seen, e.key, keyPath);
      if (findings_ != nullptr) findings_->lines[keyPath] = e.key.Mark().line + 1;
      if (isNull(e.value)) continue;
      if (!e.value.IsScalar() || nullTagged(e.value)) {
        mismatch(e.value, "string");
        continue;
      }
      out[e.key.Scalar()] = e.value.Scalar();
    }
  }

  using FieldDecoder = std::function<void(const YAML::Node& value, const std::string& path)>;
  struct Field {
    std::string_view key;
    FieldDecoder decode;
  };

  // Decodes every known key of a mapping (merge keys applied) and records the others; a null
  // section keeps all its defaults.
  void section(const YAML::Node& node, std::string_view into, const std::string& path,
               std::initializer_list<Field> fields) {
    if (isNull(node)) return;
    if (!node.IsMap()) return mismatch(node, into);
    std::vector<Entry> entries;
    if (Error err = mergedEntries(node, entries, mergeBudget_)) {
      problems_.push_back(err.text());
      return;
    }
    std::map<std::string, int> seen;
    for (const Entry& e : entries) {
      const Field* field = nullptr;
      if (e.key.IsScalar()) {
        for (const Field& f : fields) {
          if (f.key == e.key.Scalar()) field = &f;
        }
      }
      std::string keyPath = joinKey(path, keyText(e.key));
      noteKey(seen, e.key, keyPath);
      if (field != nullptr) {
        if (findings_ != nullptr) findings_->lines[keyPath] = e.key.Mark().line + 1;
        field->decode(e.value, keyPath);
      } else {
        recordUnknown(e.key, e.value, keyPath, 0);
      }
    }
  }

 private:
  static bool nullTagged(const YAML::Node& node) {
    return node.Tag() == std::string(kTagPrefix) + "null";
  }

  // A mapping's own keys written twice: both are decoded in order, so the later one applies.
  // (Keys merged in never repeat one: mergedEntries leaves out those already present.)
  void noteKey(std::map<std::string, int>& seen, const YAML::Node& key, const std::string& path) {
    if (findings_ == nullptr || !key.IsScalar()) return;
    const int line = key.Mark().line + 1;
    auto [it, fresh] = seen.emplace(key.Scalar(), line);
    if (!fresh && findings_->duplicates.size() < kMaxUnknownVisits) {
      findings_->duplicates.push_back({path, line, it->second});
    }
  }

  // Names the key and every key below it: all of them are unknown to the record.
  void recordUnknown(const YAML::Node& key, const YAML::Node& value, const std::string& path,
                     int depth) {
    if (findings_ == nullptr || unknownVisits_ == 0) return;
    --unknownVisits_;
    findings_->unknown.push_back({path, key.Mark().line + 1});
    recordBelow(value, path, depth + 1);
  }

  void recordBelow(const YAML::Node& value, const std::string& path, int depth) {
    if (depth > kMaxUnknownDepth || unknownVisits_ == 0) return;
    if (value.IsMap()) {
      std::vector<Entry> entries;
      std::size_t budget = unknownVisits_;
      // A malformed merge inside an unknown block is not the record's concern: name what was
      // found before it.
      (void)mergedEntries(value, entries, budget);
      for (const Entry& e : entries) {
        recordUnknown(e.key, e.value, joinKey(path, keyText(e.key)), depth);
      }
    } else if (value.IsSequence()) {
      std::size_t i = 0;
      for (auto it = value.begin(); it != value.end() && unknownVisits_ > 0; ++it, ++i) {
        --unknownVisits_;
        recordBelow(*it, path + "[" + std::to_string(i) + "]", depth + 1);
      }
    }
  }

  std::vector<std::string> problems_;
  KeyFindings* findings_;
  std::size_t mergeBudget_ = kMaxMergedEntries;
  std::size_t unknownVisits_ = kMaxUnknownVisits;
};

using Field = Decoder::Field;

// The decoders below bind a field of the record to its key.
auto text(Decoder& d, std::string& out) {
  return [&d, &out](const YAML::Node& v, const std::string&) { d.text(v, out); };
}
auto boolean(Decoder& d, bool& out) {
  return [&d, &out](const YAML::Node& v, const std::string&) { d.boolean(v, out); };
}
auto integer(Decoder& d, std::int64_t& out) {
  return [&d, &out](const YAML::Node& v, const std::string&) { d.integer(v, out); };
}
auto stringMap(Decoder& d, std::map<std::string, std::string>& out) {
  return [&d, &out](const YAML::Node& v, const std::string& path) { d.stringMap(v, path, out); };
}
template <typename D>
auto duration(Decoder& d, D& out) {
  return [&d, &out](const YAML::Node& v, const std::string&) { d.duration(v, out); };
}

void decodeLog(Decoder& d, const YAML::Node& node, const std::string& path, LogConfig& c) {
  d.section(node, "LogConfig", path,
            {
                {"level", text(d, c.Level)},
                {"format", text(d, c.Format)},
            });
}

void decodeVarnholt(Decoder& d, const YAML::Node& node, const std::string& path,
                    VarnholtConfig& c) {
  d.section(node, "VarnholtConfig", path,
            {
                {"url", text(d, c.URL)},
                {"timeout", duration(d, c.Timeout)},
                {"user_uuid", text(d, c.UserUUID)},
                {"agent_token", text(d, c.AgentToken)},
                {"machine_id", text(d, c.MachineID)},
                {"one_time_phrase", text(d, c.OneTimePhrase)},
                {"auth_retry_attempts", integer(d, c.AuthRetryAttempts)},
                {"reconnect_jitter", duration(d, c.ReconnectJitter)},
                {"proxy_url", text(d, c.ProxyURL)},
                {"tls",
                 [&](const YAML::Node& v, const std::string& p) {
                   d.section(v, "VarnholtTLSConfig", p,
                             {
                                 {"ca_file", text(d, c.TLS.CAFile)},
                                 {"cert_file", text(d, c.TLS.CertFile)},
                                 {"key_file", text(d, c.TLS.KeyFile)},
                                 {"server_name", text(d, c.TLS.ServerName)},
                             });
                 }},
            });
}

void decodeSend(Decoder& d, const YAML::Node& node, const std::string& path, SendConfig& c) {
  d.section(node, "SendConfig", path,
            {
                {"interval", duration(d, c.Interval)},
                {"jitter", duration(d, c.Jitter)},
            });
}

Field enabledOnly(Decoder& d, std::string_view key, std::string_view into, bool& enabled) {
  return {key, [&d, into, &enabled](const YAML::Node& v, const std::string& path) {
            d.section(v, into, path, {{"enabled", boolean(d, enabled)}});
          }};
}

// A collector that picks devices by name: the same three keys in each such section.
template <typename Section>
Field deviceFiltered(Decoder& d, std::string_view key, std::string_view into, Section& s) {
  return {key, [&d, into, &s](const YAML::Node& v, const std::string& path) {
            d.section(v, into, path,
                      {
                          {"enabled", boolean(d, s.Enabled)},
                          {"device_exclude", text(d, s.DeviceExclude)},
                          {"device_include", text(d, s.DeviceInclude)},
                      });
          }};
}

void decodeCollector(Decoder& d, const YAML::Node& node, const std::string& path,
                     CollectorConfig& c) {
  d.section(node, "CollectorConfig", path,
            {
                enabledOnly(d, "cpu", "CPUConfig", c.CPU.Enabled),
                enabledOnly(d, "memory", "MemoryConfig", c.Memory.Enabled),
                enabledOnly(d, "pressure", "PressureConfig", c.Pressure.Enabled),
                enabledOnly(d, "vmstat", "VmstatConfig", c.Vmstat.Enabled),
                enabledOnly(d, "netstat", "NetstatConfig", c.Netstat.Enabled),
                enabledOnly(d, "sockstat", "SockstatConfig", c.Sockstat.Enabled),
                enabledOnly(d, "softnet", "SoftnetConfig", c.Softnet.Enabled),
                enabledOnly(d, "conntrack", "ConntrackConfig", c.Conntrack.Enabled),
                enabledOnly(d, "arp", "ArpConfig", c.Arp.Enabled),
                enabledOnly(d, "filefd", "FilefdConfig", c.Filefd.Enabled),
                enabledOnly(d, "entropy", "EntropyConfig", c.Entropy.Enabled),
                enabledOnly(d, "timex", "TimexConfig", c.Timex.Enabled),
                enabledOnly(d, "hwmon", "HwmonConfig", c.Hwmon.Enabled),
                enabledOnly(d, "thermal_zone", "ThermalZoneConfig", c.ThermalZone.Enabled),
                enabledOnly(d, "cpufreq", "CpufreqConfig", c.Cpufreq.Enabled),
                {"system",
                 [&](const YAML::Node& v, const std::string& p) {
                   d.section(v, "SystemConfig", p,
                             {{"enabled", [&](const YAML::Node& f, const std::string&) {
                                 if (d.boolean(f, c.System.Enabled)) c.System.EnabledSet = true;
                               }}});
                 }},
                deviceFiltered(d, "network", "NetworkConfig", c.Network),
                deviceFiltered(d, "disk", "DiskConfig", c.Disk),
                {"filesystem",
                 [&](const YAML::Node& v, const std::string& p) {
                   d.section(v, "FilesystemConfig", p,
                             {
                                 {"enabled", boolean(d, c.Filesystem.Enabled)},
                                 {"mount_points_exclude", text(d, c.Filesystem.MountPointsExclude)},
                                 {"fs_types_exclude", text(d, c.Filesystem.FSTypesExclude)},
                             });
                 }},
                {"textfile",
                 [&](const YAML::Node& v, const std::string& p) {
                   d.section(v, "TextfileConfig", p,
                             {
                                 {"enabled", boolean(d, c.Textfile.Enabled)},
                                 {"directory", text(d, c.Textfile.Directory)},
                             });
                 }},
            });
}

void decodeCache(Decoder& d, const YAML::Node& node, const std::string& path, CacheConfig& c) {
  d.section(node, "CacheConfig", path,
            {
                {"enabled", boolean(d, c.Enabled)},
                {"max_size_mb", integer(d, c.MaxSizeMB)},
                {"retry_interval_seconds", integer(d, c.RetryIntervalSeconds)},
                {"max_retry_attempts", integer(d, c.MaxRetryAttempts)},
                {"max_envelope_series", integer(d, c.MaxEnvelopeSeries)},
                {"max_envelope_bytes", integer(d, c.MaxEnvelopeBytes)},
                {"disk_backup",
                 [&](const YAML::Node& v, const std::string& p) {
                   d.section(v, "DiskBackupConfig", p,
                             {
                                 {"enabled", boolean(d, c.DiskBackup.Enabled)},
                                 {"path", text(d, c.DiskBackup.Path)},
                             });
                 }},
            });
}

void decodeWeb(Decoder& d, const YAML::Node& node, const std::string& path, WebConfig& c) {
  d.section(node, "WebConfig", path,
            {
                {"listen_address", text(d, c.ListenAddress)},
                {"basic_auth_users", stringMap(d, c.BasicAuthUsers)},
                {"tls",
                 [&](const YAML::Node& v, const std::string& p) {
                   d.section(v, "WebTLSConfig", p,
                             {
                                 {"cert_file", text(d, c.TLS.CertFile)},
                                 {"key_file", text(d, c.TLS.KeyFile)},
                                 {"client_ca_file", text(d, c.TLS.ClientCAFile)},
                             });
                 }},
            });
}

void decodeHost(Decoder& d, const YAML::Node& node, const std::string& path, HostConfig& c) {
  d.section(node, "HostConfig", path,
            {
                {"proc_path", text(d, c.ProcPath)},
                {"sys_path", text(d, c.SysPath)},
                {"root_path", text(d, c.RootPath)},
                {"udev_path", text(d, c.UdevPath)},
            });
}

void decodeConfig(Decoder& d, const YAML::Node& root, Config& c) {
  auto sub = [&d](auto decode, auto& record) {
    return [&d, decode, &record](const YAML::Node& v, const std::string& p) {
      decode(d, v, p, record);
    };
  };
  d.section(root, "Config", "",
            {
                {"log", sub(decodeLog, c.Log)},
                {"varnholt", sub(decodeVarnholt, c.Varnholt)},
                {"send", sub(decodeSend, c.Send)},
                {"collector", sub(decodeCollector, c.Collector)},
                {"cache", sub(decodeCache, c.Cache)},
                {"metrics_prefix", text(d, c.MetricsPrefix)},
                {"metrics_naming", text(d, c.MetricsNaming)},
                {"labels", stringMap(d, c.Labels)},
                {"strict_config", boolean(d, c.StrictConfig)},
                {"web", sub(decodeWeb, c.Web)},
                {"host", sub(decodeHost, c.Host)},
                {"instance", text(d, c.Instance)},
            });
}

// yaml-cpp reads a flow collection's tokens ahead before it builds nodes, at a cost of a few
// microseconds and a few hundred bytes per level, and only then refuses too deep a nesting. A
// linear pass first refuses deep flow nesting cheaply. It skips comments and quoted scalars, and
// outside a flow collection counts a bracket only where a value can begin, so brackets inside
// plain scalars (a regular expression such as ^[a-z]) do not count. It is a guard, not a parser:
// odd quoting may make it count a little high or low, which the wide limit absorbs, and the
// reader's own limit still stands behind it. Deep block nesting costs indentation or "- " per
// level and stays within the reader's own limit.
Error checkFlowNesting(std::string_view text) {
  int depth = 0;
  int line = 1;
  char prev = '\n';  // last non-blank character on the current line, '\n' at line start
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool afterBlank = i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n';
    // Where a value can begin: at a line's start, after a block indicator followed by a blank,
    // or after a flow indicator. A quote or bracket elsewhere is part of a plain scalar (it's).
    bool blockIndicator = (prev == ':' || prev == '-' || prev == '?') && afterBlank;
    bool flowIndicator =
        depth > 0 && (prev == ',' || prev == '[' || prev == '{' || prev == ':' || prev == '?');
    bool tokenStart = prev == '\n' || blockIndicator || flowIndicator;
    if (c == '\n') {
      ++line;
      prev = '\n';
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '#' && afterBlank) {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if ((c == '\'' || c == '"') && tokenStart) {
      // Skip to the closing quote; '' inside single quotes and \x inside double quotes escape.
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\n') ++line;
        if (c == '"' && text[i] == '\\') {
          ++i;
          if (i < text.size() && text[i] == '\n') ++line;
          continue;
        }
        if (text[i] != c) continue;
        if (c == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
          ++i;
          continue;
        }
        break;
      }
      prev = c;
      continue;
    }
    // Inside a flow collection a plain scalar cannot hold a bracket, so every one counts there.
    if ((c == '[' || c == '{') && (depth > 0 || tokenStart)) {
      if (++depth > kMaxFlowNesting) {
        return Error::make("line " + std::to_string(line) +
                           ": document nested too deeply (more than " +
                           std::to_string(kMaxFlowNesting) + " levels)");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (depth == 0 && c != ':' && c != '-' && c != '?') {
      c = 'a';  // outside a flow collection, anything else belongs to a plain scalar
    }
    prev = c;
  }
  return {};
}

// True for a text with nothing but comments, blank lines and white space (a byte-order mark
// included): what an editor or a tool leaves between truncating a file and writing it again.
bool onlyCommentsAndBlanks(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  bool lineStart = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      lineStart = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      continue;
    } else if (c == '#' && lineStart) {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else {
      return false;
    }
  }
  return true;
}

std::string markedMessage(const YAML::Mark& mark, const std::string& msg) {
  if (mark.is_null()) return msg;
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ": " + msg;
}

}  // namespace

Error loadFromYaml(std::string_view yaml, Config& config, KeyFindings* findings) {
  // Decode into a copy: a file that fails leaves the caller's record (and findings) as they were.
  Config decoded = config;
  KeyFindings found;
  if (Error err = checkFlowNesting(yaml)) return err;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    Decoder d(findings != nullptr ? &found : nullptr);
    decodeConfig(d, root, decoded);
    if (Error err = d.result()) return err;
  } catch (const YAML::DeepRecursion&) {
    // yaml-cpp's own limit on nesting; its mark points at the document start, so it is left out.
    return Error::make("document nested too deeply");
  } catch (const YAML::Exception& e) {
    return Error::make(markedMessage(e.mark, e.msg));
  } catch (const std::exception& e) {
    return Error::make(e.what());
  }
  config = std::move(decoded);
  if (findings != nullptr) *findings = std::move(found);
  return {};
}

Error loadFromYaml(std::string_view yaml, Config& config, std::vector<UnknownKey>* unknown) {
  KeyFindings findings;
  if (Error err = loadFromYaml(yaml, config, unknown != nullptr ? &findings : nullptr)) return err;
  if (unknown != nullptr) *unknown = std::move(findings.unknown);
  return {};
}

Error loadFromFile(const std::string& path, Config& config) {
  return loadFromFile(path, config, LoadOptions{}, nullptr);
}

Error loadFromFile(const std::string& path, Config& config, LoadOptions options,
                   KeyFindings* findings) {
  std::string content;
  if (Error err = readRegularFile(path, content, kMaxConfigFileBytes)) {
    return Error::wrap("failed to read config file", err);
  }
  if (options.refuseEmptyFile && onlyCommentsAndBlanks(content)) {
    return Error::make("configuration file is empty");
  }
  if (Error err = loadFromYaml(content, config, findings)) {
    return Error::wrap("failed to parse config file", err);
  }
  return {};
}

Result<Config> loadConfig(const std::string& path, LoadOptions options, KeyFindings* findings) {
  if (findings != nullptr) *findings = {};
  Config config = defaultConfig();
  KeyFindings found;
  if (!path.empty()) {
    if (Error err = loadFromFile(path, config, options, &found)) {
      return Error::wrap("failed to load config from file", err);
    }
  }
  std::vector<ConfigProblem> problems;
  // Strict: what would otherwise only be warned about refuses the file, named first.
  if (config.StrictConfig) {
    for (const UnknownKey& k : found.unknown) {
      problems.push_back({k.key, "unknown configuration key (strict_config)", k.line});
    }
    for (const DuplicateKey& k : found.duplicates) {
      problems.push_back({k.key,
                          "duplicate configuration key, first at line " +
                              std::to_string(k.firstLine) + " (strict_config)",
                          k.line});
    }
  }
  for (ConfigProblem& p : validationProblems(config, &found)) problems.push_back(std::move(p));
  if (findings != nullptr) *findings = std::move(found);
  if (!problems.empty()) {
    return Error::wrap("configuration validation failed", problemsError(problems));
  }
  return config;
}

Result<Config> loadConfig(const std::string& path, LoadOptions options,
                          std::vector<UnknownKey>* unknown) {
  KeyFindings findings;
  Result<Config> config = loadConfig(path, options, &findings);
  if (unknown != nullptr) *unknown = std::move(findings.unknown);
  return config;
}

}  // namespace halvern
