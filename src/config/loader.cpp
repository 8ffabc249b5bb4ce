// Loading: defaults, then the YAML file laid over them, then validation.
//
// yaml-cpp gives an untyped tree; the typing rules (what counts as null, a boolean, an integer,
// a duration) are applied here, and every yaml-cpp exception is turned into an error value.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_util.h"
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

// Collects type errors over the whole document, each naming its line, so one run of the agent
// shows every mistake in the file.
class Decoder {
 public:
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
    std::string p = "line " + std::to_string(node.Mark().line + 1) + ": cannot unmarshal " + found +
                    " into " + std::string(into);
    if (!detail.empty()) {
      p += " (";
      p += detail;
      p += ')';
    }
    problems_.push_back(std::move(p));
  }

  void text(const YAML::Node& node, std::string& out) {
    if (node.IsNull()) return;
    if (!node.IsScalar()) return mismatch(node, "string");
    out = node.Scalar();
  }

  void boolean(const YAML::Node& node, bool& out) {
    if (node.IsNull()) return;
    if (node.IsScalar() && node.Tag() == "?") {
      static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                                   "on",   "On",   "ON",   "y",   "Y"};
      static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO",
                                                    "off",   "Off",   "OFF",   "n",  "N"};
      const std::string& s = node.Scalar();
      for (std::string_view t : kTrue) {
        if (s == t) {
          out = true;
          return;
        }
      }
      for (std::string_view f : kFalse) {
        if (s == f) {
          out = false;
          return;
        }
      }
    } else if (node.IsScalar() && node.Tag() == std::string(kTagPrefix) + "bool") {
      const std::string& s = node.Scalar();
      if (s == "true" || s == "True" || s == "TRUE") {
        out = true;
        return;
      }
      if (s == "false" || s == "False" || s == "FALSE") {
        out = false;
        return;
      }
    }
    mismatch(node, "bool");
  }

  void integer(const YAML::Node& node, std::int64_t& out) {
    if (node.IsNull()) return;
    if (!node.IsScalar() || scalarKind(node) != "int") return mismatch(node, "int64");
    std::string_view s = node.Scalar();
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    if (s.starts_with("0x")) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.starts_with("0o")) {
      base = 8;
      s.remove_prefix(2);
    }
    // Parse the magnitude unsigned so that the most negative value is representable.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    constexpr std::uint64_t kMaxPositive =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (ec != std::errc() || end != s.data() + s.size() ||
        magnitude > kMaxPositive + (negative ? 1 : 0)) {
      return mismatch(node, "int64", "out of range");
    }
    out =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  }

  // Durations are texts with a unit; a bare number other than 0 has no unit and is refused.
  void duration(const YAML::Node& node, Duration& out) {
    if (node.IsNull()) return;
    if (!node.IsScalar()) return mismatch(node, "duration");
    Result<Duration> d = parseDuration(node.Scalar());
    if (!d) return mismatch(node, "duration", d.error().text());
    out = *d;
  }

  // Calls `field` for every key of a mapping; a null section keeps all its defaults.
  template <typename Fn>
  void section(const YAML::Node& node, std::string_view into, Fn&& field) {
    if (node.IsNull()) return;
    if (!node.IsMap()) return mismatch(node, into);
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) continue;  // a key the record cannot know
      field(it->first.Scalar(), it->second);
    }
  }

 private:
  std::vector<std::string> problems_;
};

void decodeLog(Decoder& d, const YAML::Node& node, LogConfig& c) {
  d.section(node, "LogConfig", [&](const std::string& key, const YAML::Node& v) {
    if (key == "level") d.text(v, c.Level);
    if (key == "format") d.text(v, c.Format);
  });
}

void decodeVarnholt(Decoder& d, const YAML::Node& node, VarnholtConfig& c) {
  d.section(node, "VarnholtConfig", [&](const std::string& key, const YAML::Node& v) {
    if (key == "url") d.text(v, c.URL);
    if (key == "timeout") d.duration(v, c.Timeout);
    if (key == "user_uuid") d.text(v, c.UserUUID);
    if (key == "agent_token") d.text(v, c.AgentToken);
    if (key == "machine_id") d.text(v, c.MachineID);
    if (key == "one_time_phrase") d.text(v, c.OneTimePhrase);
    if (key == "auth_retry_attempts") d.integer(v, c.AuthRetryAttempts);
  });
}

void decodeSend(Decoder& d, const YAML::Node& node, SendConfig& c) {
  d.section(node, "SendConfig", [&](const std::string& key, const YAML::Node& v) {
    if (key == "interval") d.duration(v, c.Interval);
  });
}

void decodeEnabled(Decoder& d, const YAML::Node& node, std::string_view into, bool& enabled) {
  d.section(node, into, [&](const std::string& key, const YAML::Node& v) {
    if (key == "enabled") d.boolean(v, enabled);
  });
}

void decodeCollector(Decoder& d, const YAML::Node& node, CollectorConfig& c) {
  d.section(node, "CollectorConfig", [&](const std::string& key, const YAML::Node& v) {
    if (key == "cpu") decodeEnabled(d, v, "CPUConfig", c.CPU.Enabled);
    if (key == "memory") decodeEnabled(d, v, "MemoryConfig", c.Memory.Enabled);
    if (key == "network") decodeEnabled(d, v, "NetworkConfig", c.Network.Enabled);
    if (key == "system") decodeEnabled(d, v, "SystemConfig", c.System.Enabled);
    if (key == "disk") {
      d.section(v, "DiskConfig", [&](const std::string& k, const YAML::Node& f) {
        if (k == "enabled") d.boolean(f, c.Disk.Enabled);
        if (k == "device_exclude") d.text(f, c.Disk.DeviceExclude);
        if (k == "device_include") d.text(f, c.Disk.DeviceInclude);
      });
    }
    if (key == "filesystem") {
      d.section(v, "FilesystemConfig", [&](const std::string& k, const YAML::Node& f) {
        if (k == "enabled") d.boolean(f, c.Filesystem.Enabled);
        if (k == "mount_points_exclude") d.text(f, c.Filesystem.MountPointsExclude);
        if (k == "fs_types_exclude") d.text(f, c.Filesystem.FSTypesExclude);
      });
    }
  });
}

void decodeCache(Decoder& d, const YAML::Node& node, CacheConfig& c) {
  d.section(node, "CacheConfig", [&](const std::string& key, const YAML::Node& v) {
    if (key == "enabled") d.boolean(v, c.Enabled);
    if (key == "max_size_mb") d.integer(v, c.MaxSizeMB);
    if (key == "retry_interval_seconds") d.integer(v, c.RetryIntervalSeconds);
    if (key == "max_retry_attempts") d.integer(v, c.MaxRetryAttempts);
    if (key == "disk_backup") {
      d.section(v, "DiskBackupConfig", [&](const std::string& k, const YAML::Node& f) {
        if (k == "enabled") d.boolean(f, c.DiskBackup.Enabled);
        if (k == "path") d.text(f, c.DiskBackup.Path);
      });
    }
  });
}

void decodeConfig(Decoder& d, const YAML::Node& root, Config& c) {
  d.section(root, "Config", [&](const std::string& key, const YAML::Node& v) {
    if (key == "log") decodeLog(d, v, c.Log);
    if (key == "varnholt") decodeVarnholt(d, v, c.Varnholt);
    if (key == "send") decodeSend(d, v, c.Send);
    if (key == "collector") decodeCollector(d, v, c.Collector);
    if (key == "cache") decodeCache(d, v, c.Cache);
    if (key == "metrics_prefix") d.text(v, c.MetricsPrefix);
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

std::string markedMessage(const YAML::Mark& mark, const std::string& msg) {
  if (mark.is_null()) return msg;
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ": " + msg;
}

}  // namespace

Error loadFromYaml(std::string_view yaml, Config& config) {
  // Decode into a copy: a file that fails leaves the caller's record as it was.
  Config decoded = config;
  if (Error err = checkFlowNesting(yaml)) return err;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    Decoder d;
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
  return {};
}

Error loadFromFile(const std::string& path, Config& config) {
  std::string content;
  // One byte over the limit tells a file at the limit from a larger one.
  if (Error err = readFileInto(path, content, kMaxConfigFileBytes + 1)) {
    return Error::wrap("failed to read config file", err);
  }
  if (content.size() > kMaxConfigFileBytes) {
    return Error::wrap("failed to read config file",
                       Error::make("read " + path + ": file larger than " +
                                   std::to_string(kMaxConfigFileBytes) + " bytes"));
  }
  if (Error err = loadFromYaml(content, config)) {
    return Error::wrap("failed to parse config file", err);
  }
  return {};
}

Result<Config> LoadConfig(const std::string& path) {
  Config config = DefaultConfig();
  if (!path.empty()) {
    if (Error err = loadFromFile(path, config)) {
      return Error::wrap("failed to load config from file", err);
    }
  }
  if (Error err = config.Validate()) {
    return Error::wrap("configuration validation failed", err);
  }
  return config;
}

}  // namespace halvern
