/*
 * Renders series as Prometheus exposition text in two passes. The first pass validates each series
 * with checkNames and groups it by family, resolving each distinct name once: through
 * compositeFamily, then describe, then a type guessed from the name. Only when every series passes
 * does the second pass append anything: per group, a HELP line when there is help text, a TYPE
 * line and the member lines, so a failure leaves out unchanged. The MetricBatch overload flattens
 * samples into Series and calls the span overload.
 */
#include "exposition/writer.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvern::exposition {
namespace {

void appendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    // Shortest round-trip form: parsing it gives the very same double.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  }
}

void appendInt(std::string& out, std::int64_t v) {
  // An int64 prints as at most 20 characters with its sign, well within the 24 bytes.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void appendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      // Other bytes, tabs and carriage returns among them, are copied unchanged.
      default:
        out += c;
    }
  }
}

Error checkNames(const Series& s) {
  if (!isValidMetricName(s.name)) return Error::make("invalid metric name \"" + s.name + "\"");
  for (std::size_t i = 0; i < s.labels.size(); ++i) {
    const std::string& name = s.labels[i].name;
    if (!isValidLabelName(name) || name == "__name__") {
      return Error::make("invalid label name \"" + name + "\" of metric " + s.name);
    }
    // Each label is compared with those before it, so labels a, b, a fail at the third; the cost
    // is quadratic in the label count.
    for (std::size_t j = 0; j < i; ++j) {
      if (s.labels[j].name == name) {
        return Error::make("duplicate label name \"" + name + "\" of metric " + s.name);
      }
    }
  }
  return {};
}

// Writes e.g. m{a="x"} 1.5 42 followed by a line feed; a series without labels gets no braces, as
// in m 1.5.
void appendSeries(std::string& out, const Series& s) {
  out += s.name;
  if (!s.labels.empty()) {
    out += '{';
    for (std::size_t i = 0; i < s.labels.size(); ++i) {
      if (i > 0) out += ',';
      out += s.labels[i].name;
      out += "=\"";
      appendLabelValue(out, s.labels[i].value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  appendValue(out, s.value);
  if (s.timestampMs) {
    out += ' ';
    appendInt(out, *s.timestampMs);
  }
  out += '\n';
}

std::string_view typeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

// Unlike in label values, a double quote is left as it is in help text.
void appendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Members point into the caller's span and are read only before writeExposition returns.
struct Group {
  Family family;
  std::vector<const Series*> members;
};

}  // namespace

std::optional<Family> compositeFamily(std::string_view name, const FamilyLookup& describe) {
  if (!describe) return std::nullopt;
  // Suffixes are tried in this order, and the first whose base name describe gives as a histogram,
  // or as a summary for any suffix but _bucket, wins; e.g. req_seconds_count with req_seconds a
  // summary yields that summary.
  for (std::string_view suffix : {"_bucket", "_sum", "_count", "_created"}) {
    // A name that is only the suffix, like _sum, would look up an empty base name, so it is
    // skipped.
    if (!name.ends_with(suffix) || name.size() == suffix.size()) continue;
    std::optional<Family> base = describe(name.substr(0, name.size() - suffix.size()));
    if (!base) continue;
    if (base->type == MetricType::kHistogram ||
        (base->type == MetricType::kSummary && suffix != "_bucket")) {
      return base;
    }
  }
  return std::nullopt;
}

Error writeExposition(std::string& out, std::span<const Series> series,
                      const FamilyLookup& describe) {
  // Group by family, keeping the order in which families first appear; a name's family is
  // looked up once.
  std::unordered_map<std::string_view, std::size_t> groupOfName;
  // Family names are owned strings because a family can come from describe rather than from a
  // series; the name views point into the span, which outlives this function.
  std::unordered_map<std::string, std::size_t> groupOfFamily;
  std::vector<Group> groups;
  for (const Series& s : series) {
    if (Error err = checkNames(s)) return err;
    auto known = groupOfName.find(s.name);
    if (known == groupOfName.end()) {
      // A histogram's x_bucket joins family x even when describe also knows x_bucket by itself.
      std::optional<Family> family = compositeFamily(s.name, describe);
      if (!family && describe) family = describe(s.name);
      if (!family) {
        // Fallback: requests_total becomes a counter and temperature a gauge, with no help line.
        family =
            Family{s.name, s.name.ends_with("_total") ? MetricType::kCounter : MetricType::kGauge,
                   std::nullopt};
      }
      if (family->name.empty()) family->name = s.name;
      // A new family name is mapped to the next index, which push_back then fills; a known one
      // keeps its group.
      auto [it, fresh] = groupOfFamily.try_emplace(family->name, groups.size());
      if (fresh) groups.push_back(Group{std::move(*family), {}});
      known = groupOfName.emplace(s.name, it->second).first;
    }
    groups[known->second].members.push_back(&s);
  }
  for (const Group& group : groups) {
    if (group.family.help) {
      out += "# HELP ";
      out += group.family.name;
      out += ' ';
      appendHelp(out, *group.family.help);
      out += '\n';
    }
    out += "# TYPE ";
    out += group.family.name;
    out += ' ';
    out += typeName(group.family.type);
    out += '\n';
    for (const Series* s : group.members) appendSeries(out, *s);
  }
  return {};
}

Error writeExposition(std::string& out, const MetricBatch& batch, const FamilyLookup& describe) {
  std::vector<Series> series;
  series.reserve(batch.size());
  for (const TimeSeries& ts : batch) {
    Series s;
    bool named = false;
    for (const Label& l : ts.labels) {
      // Only the first __name__ is taken; a second one stays a label, and checkNames then refuses
      // it.
      if (l.name == "__name__" && !named) {
        s.name = l.value;
        named = true;
      } else {
        s.labels.push_back(l);
      }
    }
    if (!named) return Error::make("series without a \"__name__\" label");
    // A series with no samples writes nothing; each sample adds one more copy of the Series with
    // its own value and timestamp.
    for (const Sample& sample : ts.samples) {
      s.value = sample.value;
      s.timestampMs = sample.timestamp;
      series.push_back(s);
    }
  }
  return writeExposition(out, series, describe);
}

}  // namespace halvern::exposition
