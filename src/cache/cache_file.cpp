#include "cache/cache_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

namespace halvern {

// ---------------------------------------------------------------------------------------------
// Writing

void appendJsonNumber(std::string& out, double v) {
  char buf[64];
  const double a = std::fabs(v);
  const auto form = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                         : std::chars_format::fixed;
  // Without a precision, to_chars gives the shortest text that reads back exactly.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, form);
  out.append(buf, r.ptr);
}

namespace {

// Length of the valid UTF-8 sequence that starts with a byte >= 0x80 at s[i], or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto cont = [](unsigned c) { return c >= 0x80 && c <= 0xBF; };
  const unsigned c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void appendJsonText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8Length(s, i);
      if (n != 0) {
        i += n;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        } else {
          out += "\\ufffd";
        }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

Error appendCacheJson(std::string& out, const std::deque<CachedMetric>& batches,
                      EncodeStats& stats) {
  out += '[';
  bool firstBatch = true;
  for (const CachedMetric& cm : batches) {
    if (!firstBatch) out += ',';
    firstBatch = false;
    out += "{\"metrics\":";
    const MetricBatch& batch = *cm.metrics;
    if (batch.empty()) {
      out += "null";
    } else {
      out += '[';
      bool firstSeries = true;
      for (const TimeSeries& ts : batch) {
        if (!firstSeries) out += ',';
        firstSeries = false;
        out += "{\"labels\":";
        if (ts.labels.empty()) {
          out += "null";
        } else {
          out += '[';
          bool firstLabel = true;
          for (const Label& l : ts.labels) {
            if (!firstLabel) out += ',';
            firstLabel = false;
            out += '{';
            if (!l.name.empty()) {
              out += "\"name\":";
              appendJsonText(out, l.name);
            }
            if (!l.value.empty()) {
              if (!l.name.empty()) out += ',';
              out += "\"value\":";
              appendJsonText(out, l.value);
            }
            out += '}';
          }
          out += ']';
        }
        out += ",\"samples\":";
        if (ts.samples.empty()) {
          out += "null";
        } else {
          out += '[';
          bool firstSample = true;
          for (const Sample& s : ts.samples) {
            if (!std::isfinite(s.value)) {
              ++stats.skippedSamples;
              continue;
            }
            if (!firstSample) out += ',';
            firstSample = false;
            out += '{';
            if (s.value != 0) {
              out += "\"value\":";
              appendJsonNumber(out, s.value);
            }
            if (s.timestamp != 0) {
              if (s.value != 0) out += ',';
              out += "\"timestamp\":";
              appendInt(out, s.timestamp);
            }
            out += '}';
          }
          out += ']';
        }
        out += ",\"exemplars\":null,\"histograms\":null}";
      }
      out += ']';
    }
    out += ",\"timestamp\":\"";
    if (!appendRfc3339(out, cm.timestamp)) {
      return Error::make("time stamp of a cached batch lies outside the years 0000 to 9999");
    }
    out += "\",\"size\":";
    appendInt(out, cm.size);
    out += '}';
  }
  out += ']';
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

using Json = nlohmann::json;

// The layout never nests deeper than six levels; ignored keys get some room, but a file that
// opens a million arrays stops here instead of growing the parser's stack.
constexpr std::size_t kMaxDepth = 64;

bool keyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

struct LoadedBatch {
  MetricBatch batch;
  ZonedTime timestamp;
  std::int64_t size = 0;
};

// A SAX handler that fills the batches directly; it keeps its own stack of open containers, so
// neither it nor the parser recurses.
class CacheJsonReader {
 public:
  bool null() {
    if (skip_ > 0) return true;
    switch (slot()) {
      case Slot::Top: return true;
      case Slot::BatchElem: batches_.emplace_back(); return true;
      case Slot::SeriesElem: batch().batch.emplace_back(); return true;
      case Slot::LabelElem: series().labels.emplace_back(); return true;
      case Slot::SampleElem: series().samples.emplace_back(); return true;
      case Slot::Metrics: batch().batch.clear(); return true;
      case Slot::BatchTime: batch().timestamp = {}; return true;
      case Slot::BatchSize: batch().size = 0; return true;
      case Slot::Labels: series().labels.clear(); return true;
      case Slot::Samples: series().samples.clear(); return true;
      case Slot::LabelName: series().labels.back().name.clear(); return true;
      case Slot::LabelValue: series().labels.back().value.clear(); return true;
      case Slot::SampleValue: series().samples.back().value = 0; return true;
      case Slot::SampleTime: series().samples.back().timestamp = 0; return true;
      case Slot::Ignored: return true;
    }
    return true;
  }

  bool boolean(bool) { return scalar("a boolean"); }

  bool number_integer(std::int64_t v) {  // NOLINT(readability-identifier-naming): SAX interface
    if (skip_ > 0) return true;
    switch (slot()) {
      case Slot::SampleValue: series().samples.back().value = static_cast<double>(v); return true;
      case Slot::SampleTime: series().samples.back().timestamp = v; return true;
      case Slot::BatchSize: batch().size = v; return true;
      default: return scalar("a number");
    }
  }

  bool number_unsigned(std::uint64_t v) {  // NOLINT(readability-identifier-naming)
    if (skip_ > 0) return true;
    const Slot s = slot();
    if (s == Slot::SampleValue) {
      series().samples.back().value = static_cast<double>(v);
      return true;
    }
    if (s == Slot::SampleTime || s == Slot::BatchSize) {
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail("number " + std::to_string(v) + " is out of range for " + where(s));
      }
      return number_integer(static_cast<std::int64_t>(v));
    }
    return scalar("a number");
  }

  bool number_float(double v, const std::string& text) {  // NOLINT(readability-identifier-naming)
    if (skip_ > 0) return true;
    const Slot s = slot();
    if (s == Slot::SampleValue) {
      series().samples.back().value = v;
      return true;
    }
    if (s == Slot::SampleTime || s == Slot::BatchSize) {
      return fail("number " + text + " is not an integer, as " + where(s) + " must be");
    }
    return scalar("a number");
  }

  bool string(std::string& v) {
    if (skip_ > 0) return true;
    switch (slot()) {
      case Slot::LabelName: series().labels.back().name = std::move(v); return true;
      case Slot::LabelValue: series().labels.back().value = std::move(v); return true;
      case Slot::BatchTime: {
        auto t = parseRfc3339(v);
        if (!t) return fail("time stamp \"" + v + "\" is not an RFC 3339 date and time");
        batch().timestamp = *t;
        return true;
      }
      default: return scalar("a string");
    }
  }

  bool binary(Json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) {  // NOLINT(readability-identifier-naming)
    if (!deeper()) return false;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (slot()) {
      case Slot::BatchElem: batches_.emplace_back(); return open(Frame::Batch);
      case Slot::SeriesElem: batch().batch.emplace_back(); return open(Frame::Series);
      case Slot::LabelElem: series().labels.emplace_back(); return open(Frame::Label);
      case Slot::SampleElem: series().samples.emplace_back(); return open(Frame::Sample);
      case Slot::Ignored: ++skip_; return true;
      default: return mismatch("an object");
    }
  }

  bool start_array(std::size_t) {  // NOLINT(readability-identifier-naming)
    if (!deeper()) return false;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (slot()) {
      case Slot::Top: return open(Frame::Batches);
      case Slot::Metrics: batch().batch.clear(); return open(Frame::SeriesList);
      case Slot::Labels: series().labels.clear(); return open(Frame::Labels);
      case Slot::Samples: series().samples.clear(); return open(Frame::Samples);
      case Slot::Ignored: ++skip_; return true;
      default: return mismatch("an array");
    }
  }

  bool key(std::string& k) {
    if (skip_ > 0) return true;
    field_ = Field::Other;
    switch (stack_.back()) {
      case Frame::Batch:
        if (keyIs(k, "metrics")) field_ = Field::Metrics;
        if (keyIs(k, "timestamp")) field_ = Field::Timestamp;
        if (keyIs(k, "size")) field_ = Field::Size;
        break;
      case Frame::Series:
        if (keyIs(k, "labels")) field_ = Field::Labels;
        if (keyIs(k, "samples")) field_ = Field::Samples;
        break;
      case Frame::Label:
        if (keyIs(k, "name")) field_ = Field::Name;
        if (keyIs(k, "value")) field_ = Field::Value;
        break;
      case Frame::Sample:
        if (keyIs(k, "value")) field_ = Field::Value;
        if (keyIs(k, "timestamp")) field_ = Field::Timestamp;
        break;
      default: break;
    }
    return true;
  }

  bool end_object() { return close(); }  // NOLINT(readability-identifier-naming)
  bool end_array() { return close(); }   // NOLINT(readability-identifier-naming)

  bool parse_error(std::size_t, const std::string&,  // NOLINT(readability-identifier-naming)
                   const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      const auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return fail(std::string(what));
  }

  const std::string& error() const { return error_; }
  std::vector<LoadedBatch>& batches() { return batches_; }

 private:
  enum class Frame : std::uint8_t { Batches, Batch, SeriesList, Series, Labels, Label, Samples, Sample };
  enum class Field : std::uint8_t { Other, Metrics, Timestamp, Size, Labels, Samples, Name, Value };
  // Where the next value goes.
  enum class Slot : std::uint8_t {
    Top, BatchElem, SeriesElem, LabelElem, SampleElem, Metrics, BatchTime, BatchSize,
    Labels, Samples, LabelName, LabelValue, SampleValue, SampleTime, Ignored
  };

  Slot slot() const {
    if (stack_.empty()) return Slot::Top;
    switch (stack_.back()) {
      case Frame::Batches: return Slot::BatchElem;
      case Frame::SeriesList: return Slot::SeriesElem;
      case Frame::Labels: return Slot::LabelElem;
      case Frame::Samples: return Slot::SampleElem;
      case Frame::Batch:
        if (field_ == Field::Metrics) return Slot::Metrics;
        if (field_ == Field::Timestamp) return Slot::BatchTime;
        if (field_ == Field::Size) return Slot::BatchSize;
        return Slot::Ignored;
      case Frame::Series:
        if (field_ == Field::Labels) return Slot::Labels;
        if (field_ == Field::Samples) return Slot::Samples;
        return Slot::Ignored;
      case Frame::Label:
        if (field_ == Field::Name) return Slot::LabelName;
        if (field_ == Field::Value) return Slot::LabelValue;
        return Slot::Ignored;
      case Frame::Sample:
        if (field_ == Field::Value) return Slot::SampleValue;
        if (field_ == Field::Timestamp) return Slot::SampleTime;
        return Slot::Ignored;
    }
    return Slot::Ignored;
  }

  static std::string where(Slot s) {
    switch (s) {
      case Slot::Top: return "the cache (an array of batches)";
      case Slot::BatchElem: return "a cached batch (an object)";
      case Slot::SeriesElem: return "a series (an object)";
      case Slot::LabelElem: return "a label (an object)";
      case Slot::SampleElem: return "a sample (an object)";
      case Slot::Metrics: return "\"metrics\" (an array)";
      case Slot::BatchTime: return "a batch's \"timestamp\" (a string)";
      case Slot::BatchSize: return "\"size\" (an integer)";
      case Slot::Labels: return "\"labels\" (an array)";
      case Slot::Samples: return "\"samples\" (an array)";
      case Slot::LabelName: return "a label's \"name\" (a string)";
      case Slot::LabelValue: return "a label's \"value\" (a string)";
      case Slot::SampleValue: return "a sample's \"value\" (a number)";
      case Slot::SampleTime: return "a sample's \"timestamp\" (an integer)";
      case Slot::Ignored: break;
    }
    return "an ignored key";
  }

  bool scalar(const char* what) {
    if (skip_ > 0 || slot() == Slot::Ignored) return true;
    return mismatch(what);
  }
  bool mismatch(const char* what) {
    return fail(std::string("cannot read ") + what + " as " + where(slot()));
  }
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  bool deeper() {
    if (stack_.size() + skip_ < kMaxDepth) return true;
    return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  bool open(Frame f) {
    stack_.push_back(f);
    field_ = Field::Other;
    return true;
  }
  bool close() {
    if (skip_ > 0) {
      --skip_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  LoadedBatch& batch() { return batches_.back(); }
  TimeSeries& series() { return batches_.back().batch.back(); }

  std::vector<LoadedBatch> batches_;
  std::vector<Frame> stack_;
  std::size_t skip_ = 0;  // depth inside a value that is being ignored
  Field field_ = Field::Other;
  std::string error_;
};

}  // namespace

Result<std::vector<CachedMetric>> parseCacheJson(std::string_view text) {
  CacheJsonReader reader;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.data(), text.data() + text.size(), &reader);
  } catch (const std::exception& ex) {  // the library's own failures, e.g. out of memory
    return Error::make(ex.what());
  }
  if (!ok) {
    return Error::make(reader.error().empty() ? "invalid cache data" : reader.error());
  }
  std::vector<CachedMetric> out;
  out.reserve(reader.batches().size());
  for (LoadedBatch& b : reader.batches()) {
    out.push_back({std::make_shared<const MetricBatch>(std::move(b.batch)), b.timestamp, b.size});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Files

Error makeDirectories(const std::string& dir, mode_t mode) {
  // Every ancestor first; an ancestor that exists (as anything) is left to the next step to
  // judge, so a file in the way shows up as "not a directory".
  for (std::size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] != '/' || dir[i - 1] == '/') continue;
    const std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return Error::fromErrno(errno, "mkdir", prefix);
    }
  }
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno(ENOTDIR, "mkdir", dir);
  }
  return Error::fromErrno(err, "mkdir", dir);
}

namespace {

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Error writeFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  // A name of its own for every write: two caches (an old one and its replacement after a
  // reload) may write the same file at the same time without sharing a temporary file.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open", path + ".tmp-XXXXXX");

  Error err;
  if (::fchmod(fd, mode) != 0) err = Error::fromErrno(errno, "chmod", tmp);
  if (!err) err = writeAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = Error::fromErrno(errno, "sync", tmp);
  if (::close(fd) != 0 && !err) err = Error::fromErrno(errno, "close", tmp);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Error::fromErrno(errno, "rename", tmp + " " + path);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable. The new content is already in place and whole, so a
  // failure here costs only durability across a power loss and is not reported.
  const std::string dir = parentOf(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace halvern
