/*
 * Parses Prometheus text exposition into metric families and series, one line at a time, stopping
 * at the first refused line with its 1-based number. A Parser lives for one text: HELP and TYPE
 * comments fill families, samples append series, and sets shared across lines refuse a second HELP
 * or TYPE, a TYPE after samples of the same name, and a repeated series. Limits cap total bytes,
 * series, labels per series and label bytes, and decide whether timestamps are allowed and empty
 * label values are dropped.
 */
#include "exposition/parser.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/number.h"
#include "common/text.h"

namespace halvern::exposition {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
// A name is read up to the character that ends it and then checked, so that "a-b" is refused as a
// name rather than read as "a" followed by junk.
bool endsMetricName(char c) { return isBlank(c) || c == '{'; }
bool endsLabelName(char c) {
  return isBlank(c) || c == '=' || c == ',' || c == '}' || c == '"' || c == '{';
}

// Decimal floats, NaN and the infinities, in the spellings Prometheus takes.
bool parseValue(std::string_view s, double& out) {
  // A sign applies only to numbers and infinities: "+Inf" and "-inf" are taken, while "-NaN" falls
  // through and is refused by the digit check below.
  bool negative = false;
  bool sign = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (sign) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equalsIgnoreCase(s, "inf") || equalsIgnoreCase(s, "infinity")) {
    out = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return true;
  }
  if (!sign && equalsIgnoreCase(s, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // The number parser would take "inf" and "nan(...)" too; those are handled above or refused
  // here.
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return false;
  double v = 0;
  // Success is a std::errc() result; the sign was already removed, so negation is applied here.
  if (parseWholeNumber(s, v) != std::errc()) return false;
  out = negative ? -v : v;
  return true;
}

bool parseTimestamp(std::string_view s, std::int64_t& out) {
  return parseWholeNumber(s, out, kSigned) == std::errc();
}

// A view over the unread part of one line that only ever shrinks from the front.
struct Cursor {
  std::string_view rest;

  void skipBlanks() {
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  }
  bool take(char c) {
    if (rest.empty() || rest.front() != c) return false;
    rest.remove_prefix(1);
    return true;
  }
  template <typename Pred>
  std::string_view takeWhile(Pred pred) {
    std::size_t n = 0;
    while (n < rest.size() && pred(rest[n])) ++n;
    std::string_view out = rest.substr(0, n);
    rest.remove_prefix(n);
    return out;
  }
  std::string_view token() {
    return takeWhile([](char c) { return !isBlank(c); });
  }
};

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

class Parser {
 public:
  explicit Parser(Limits limits) : limits_(limits) {}

  Result<Exposition> run(std::string_view text) {
    // The size limit is checked on the whole text before any line is read.
    if (text.size() > limits_.maxBytes) {
      return Error::make("text larger than " + std::to_string(limits_.maxBytes) + " bytes");
    }
    std::size_t number = 0;
    while (!text.empty()) {
      const std::size_t nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      // A trailing newline leaves the text empty, so "a 1\n" counts as one line and adds no empty
      // extra line.
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      ++number;
      std::string why = parseLine(line);
      if (!why.empty()) return Error::make("line " + std::to_string(number) + ": " + why);
    }
    return std::move(out_);
  }

 private:
  // The reason the line is refused, or nothing.
  std::string parseLine(std::string_view line) {
    Cursor c{line};
    c.skipBlanks();
    // Lines holding only blanks are accepted and produce nothing.
    if (c.rest.empty()) return {};
    if (c.take('#')) return parseComment(c);
    return parseSample(c);
  }

  std::string parseComment(Cursor& c) {
    c.skipBlanks();
    const std::string_view keyword = c.token();
    // Comments other than HELP and TYPE are ignored, and so is a lone "#"; blanks after '#' are
    // optional, so "#HELP" counts too.
    if (keyword != "HELP" && keyword != "TYPE") return {};
    c.skipBlanks();
    const std::string_view name = c.token();
    if (!isValidMetricName(name)) return "invalid metric name in comment";
    // The family is created here, before the duplicate and ordering checks, so a refused line can
    // still leave a family behind; this does not matter because any refusal ends the parse.
    Family& family = familyOf(name);
    c.skipBlanks();
    if (keyword == "HELP") {
      if (family.help) return "second HELP line for metric name " + quoted(name);
      std::string help;
      for (std::size_t i = 0; i < c.rest.size(); ++i) {
        char ch = c.rest[i];
        if (ch == '\\') {
          if (++i == c.rest.size()) return "invalid escape sequence in HELP text";
          if (c.rest[i] == 'n') {
            ch = '\n';
          } else if (c.rest[i] == '\\') {
            ch = '\\';
          } else {
            return "invalid escape sequence in HELP text";
          }
        }
        help += ch;
      }
      family.help = std::move(help);
      return {};
    }
    if (typed_.contains(family.name)) return "second TYPE line for metric name " + quoted(name);
    // sampled_ holds the name as written on each sample line, so the check matches only samples
    // with exactly this name.
    if (sampled_.contains(family.name)) {
      return "TYPE line for metric name " + quoted(name) + " after its samples";
    }
    const std::string_view type = c.token();
    c.skipBlanks();
    if (!c.rest.empty()) return "unexpected text after the metric type";
    static constexpr std::pair<std::string_view, MetricType> kTypes[] = {
        {"counter", MetricType::kCounter},     {"gauge", MetricType::kGauge},
        {"histogram", MetricType::kHistogram}, {"summary", MetricType::kSummary},
        {"untyped", MetricType::kUntyped},
    };
    auto it = std::find_if(std::begin(kTypes), std::end(kTypes),
                           [&](const auto& t) { return t.first == type; });
    if (it == std::end(kTypes)) return "unknown metric type";
    family.type = it->second;
    typed_.insert(family.name);
    return {};
  }

  std::string parseSample(Cursor& c) {
    Series s;
    // A name is read up to a blank or '{', so "up{job=\"a\"} 1" yields "up" and then the label
    // set.
    s.name = std::string(c.takeWhile([](char ch) { return !endsMetricName(ch); }));
    if (!isValidMetricName(s.name)) return "invalid metric name";
    c.skipBlanks();
    if (c.take('{')) {
      if (std::string why = parseLabels(c, s); !why.empty()) return why;
      c.skipBlanks();
    }
    const std::string_view value = c.token();
    if (value.empty()) return "missing value";
    if (!parseValue(value, s.value)) return "invalid value";
    c.skipBlanks();
    if (!c.rest.empty()) {
      std::int64_t ts = 0;
      // The timestamp is parsed before the limit is consulted, so malformed text reports "invalid
      // timestamp" even where timestamps are refused.
      if (!parseTimestamp(c.token(), ts)) return "invalid timestamp";
      if (!limits_.timestamps) return "client-side timestamps are not supported";
      s.timestampMs = ts;
      c.skipBlanks();
      if (!c.rest.empty()) return "unexpected text after the timestamp";
    }
    // The series cap is checked before the duplicate check; a text with exactly maxSeries series
    // is accepted.
    if (out_.series.size() == limits_.maxSeries) {
      return "more than " + std::to_string(limits_.maxSeries) + " series";
    }
    if (!keys_.insert(seriesKey(s)).second) return "duplicate series of " + quoted(s.name);
    sampled_.insert(s.name);
    out_.series.push_back(std::move(s));
    return {};
  }

  // bytes counts the sum of every label name and value in this series. "{}" and a trailing comma,
  // as in {a="1",}, both reach the closing brace through the first take.
  std::string parseLabels(Cursor& c, Series& s) {
    std::size_t bytes = 0;
    for (;;) {
      c.skipBlanks();
      if (c.take('}')) return finishLabels(s);
      const std::string_view name = c.takeWhile([](char ch) { return !endsLabelName(ch); });
      if (!isValidLabelName(name)) return "invalid label name";
      if (name.starts_with("__")) {
        return "label name " + quoted(name) + " is reserved (it starts with \"__\")";
      }
      // The cap is checked before appending, so with maxLabels 2 the third name is refused.
      if (s.labels.size() == limits_.maxLabels) {
        return "more than " + std::to_string(limits_.maxLabels) + " labels in one series";
      }
      bytes += name.size();
      c.skipBlanks();
      if (!c.take('=')) return "expected '=' after label name";
      c.skipBlanks();
      if (!c.take('"')) return "expected '\"' to start the label value";
      std::string value;
      for (;;) {
        if (c.rest.empty()) return "label value not terminated";
        char ch = c.rest.front();
        c.rest.remove_prefix(1);
        if (ch == '"') break;
        if (ch == '\\') {
          if (c.rest.empty()) return "label value not terminated";
          const char next = c.rest.front();
          c.rest.remove_prefix(1);
          if (next == 'n') {
            ch = '\n';
          } else if (next == '\\' || next == '"') {
            ch = next;
          } else {
            return "invalid escape sequence in label value";
          }
        }
        value += ch;
        // Stops reading early once the budget is passed; for example, with maxLabelBytes 10 and
        // name "job", an eight-character value stops at 3 + 8 = 11 and the check below refuses it
        // without reading the rest.
        if (bytes + value.size() > limits_.maxLabelBytes) break;
      }
      bytes += value.size();
      if (bytes > limits_.maxLabelBytes) {
        return "labels of one series longer than " + std::to_string(limits_.maxLabelBytes) +
               " bytes";
      }
      s.labels.push_back(Label{std::string(name), std::move(value)});
      c.skipBlanks();
      if (c.take('}')) return finishLabels(s);
      if (!c.take(',')) return "expected ',' or '}' after label value";
    }
  }

  // Refuses a label name given twice (sorted, so that a series with many labels costs
  // O(n log n)), then drops the empty values the caller does not want.
  std::string finishLabels(Series& s) {
    // names_ holds views into s.labels, so it is sorted and searched before erase_if changes the
    // labels.
    if (s.labels.size() > 1) {
      names_.clear();
      for (const Label& l : s.labels) names_.push_back(l.name);
      std::sort(names_.begin(), names_.end());
      const auto twice = std::adjacent_find(names_.begin(), names_.end());
      if (twice != names_.end()) return "duplicate label name " + quoted(*twice);
    }
    // Dropping runs after the duplicate check, so a="" next to a="x" is still refused, and {a=""}
    // keys the same as no labels, making it a duplicate of a bare series.
    if (limits_.dropEmptyLabels) {
      std::erase_if(s.labels, [](const Label& l) { return l.value.empty(); });
    }
    return {};
  }

  Family& familyOf(std::string_view name) {
    // Families are found by index because push_back may move the vector; the returned reference is
    // used only until the next family is added.
    auto [it, fresh] = familyIndex_.try_emplace(std::string(name), out_.families.size());
    if (fresh) out_.families.push_back(Family{std::string(name), MetricType::kUntyped, {}});
    return out_.families[it->second];
  }

  Limits limits_;
  Exposition out_;
  std::unordered_map<std::string, std::size_t> familyIndex_;
  std::unordered_set<std::string> typed_;    // names with a TYPE line
  std::unordered_set<std::string> sampled_;  // names with a sample
  std::unordered_set<std::string> keys_;     // every series so far
  std::vector<std::string_view> names_;      // scratch: one series' label names
};

}  // namespace

Result<Exposition> parseExposition(std::string_view text, Limits limits) {
  return Parser(limits).run(text);
}

// Labels are sorted by name so their written order does not matter, and each value is prefixed
// with its length so that spaces or '=' inside values cannot make two series collide. For example,
// up{b="x y",a="1"} gives "up a=1:1 b=3:x y".
std::string seriesKey(const Series& s) {
  std::vector<const Label*> sorted;
  sorted.reserve(s.labels.size());
  for (const Label& l : s.labels) sorted.push_back(&l);
  std::sort(sorted.begin(), sorted.end(),
            [](const Label* a, const Label* b) { return a->name < b->name; });
  std::string key = s.name;
  for (const Label* l : sorted) {
    key += ' ';
    key += l->name;
    key += '=';
    key += std::to_string(l->value.size());
    key += ':';
    key += l->value;
  }
  return key;
}

}  // namespace halvern::exposition
