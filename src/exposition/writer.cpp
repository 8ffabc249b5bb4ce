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
    for (std::size_t j = 0; j < i; ++j) {
      if (s.labels[j].name == name) {
        return Error::make("duplicate label name \"" + name + "\" of metric " + s.name);
      }
    }
  }
  return {};
}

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

}  // namespace

Error writeExposition(std::string& out, std::span<const Series> series) {
  // Group by name, keeping the order in which names first appear.
  std::unordered_map<std::string_view, std::size_t> groupOf;
  std::vector<std::vector<const Series*>> groups;
  for (const Series& s : series) {
    if (Error err = checkNames(s)) return err;
    auto [it, fresh] = groupOf.try_emplace(s.name, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(&s);
  }
  for (const auto& group : groups) {
    const std::string& name = group.front()->name;
    out += "# TYPE ";
    out += name;
    out += name.ends_with("_total") ? " counter\n" : " gauge\n";
    for (const Series* s : group) appendSeries(out, *s);
  }
  return {};
}

Error writeExposition(std::string& out, const MetricBatch& batch) {
  std::vector<Series> series;
  series.reserve(batch.size());
  for (const TimeSeries& ts : batch) {
    Series s;
    bool named = false;
    for (const Label& l : ts.labels) {
      if (l.name == "__name__" && !named) {
        s.name = l.value;
        named = true;
      } else {
        s.labels.push_back(l);
      }
    }
    if (!named) return Error::make("series without a \"__name__\" label");
    for (const Sample& sample : ts.samples) {
      s.value = sample.value;
      s.timestampMs = sample.timestamp;
      series.push_back(s);
    }
  }
  return writeExposition(out, series);
}

}  // namespace halvern::exposition
