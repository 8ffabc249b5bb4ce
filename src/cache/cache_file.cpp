/*
 * Converts the cache's batches to and from their JSON file form, and creates the directories the
 * file lives in. Writing goes through `encode`, which reserves the worst-case room for each series
 * in a RawOut over a string and then writes it with `putSeries`, `putValue` and `putNumber`
 * without further checks. `appendCacheJson` keeps the whole text, while `streamCacheJson` passes
 * it to a write callback in chunks; `seriesJsonBytes` reuses the same writer to measure one series
 * exactly. Reading runs the library's SAX parser with CacheJsonReader, which tracks open
 * containers on its own frame stack and hands each finished batch to the sink before it starts the
 * next. `readCacheFile` feeds that reader from a descriptor and reports read failures apart from
 * format errors.
 */
#include "cache/cache_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <istream>
#include <limits>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <utility>

namespace halvern {

// ---------------------------------------------------------------------------------------------
// Writing

// The writer works on raw memory: before each series it makes room for the longest text the
// series could take (every byte escaped to six), then writes without further checks. This is
// what keeps a rewrite of the whole cache on every addition cheap.

namespace {

// Longest texts of the scalar parts.
constexpr std::size_t kMaxNumber = 32;  // "-1.7976931348623157e+308", "-0.0000012345678901234567"
// The sign and all 19 digits of the int64 minimum; `putInt` gives `to_chars` exactly this many
// bytes, so any int64 fits.
constexpr std::size_t kMaxInt = 20;     // "-9223372036854775808"
// Per sample: the fixed text `{"value":,"timestamp":},` is 24 bytes, which is within 32, plus the
// longest value and the longest timestamp. A non-finite value such as "+Inf" with its quotes is 6
// bytes, under kMaxNumber.
constexpr std::size_t kMaxSample = 32 + kMaxNumber + kMaxInt;
// Covers `,"timestamp":"` (14 bytes) and, separately, `","size":` plus an int and `}` (30 bytes).
// The stamp's own length is added at its reservation.
constexpr std::size_t kMaxBatchTail = 64;

// Copies the literal without its terminating NUL and returns the end; the caller must already have
// reserved the room.
template <std::size_t N>
char* put(char* p, const char (&literal)[N]) {
  std::memcpy(p, literal, N - 1);
  return p + N - 1;
}

char* putInt(char* p, std::int64_t v) { return std::to_chars(p, p + kMaxInt, v).ptr; }

// Writes a finite double; needs room for kMaxNumber bytes.
char* putNumber(char* p, double v) {
  const double a = std::fabs(v);
  // Example: 0.5 gives "0.5" and 123456789 gives "123456789". Zero takes this branch too, since
  // neither threshold applies to it.
  if (a == 0 || (a >= 1e-6 && a < 9007199254740992.0)) {
    // Below 2^53 every integer is a double of its own, so the shortest fixed text that reads
    // back exactly (what to_chars gives without a precision) has no digits to spare.
    return std::to_chars(p, p + kMaxNumber, v, std::chars_format::fixed).ptr;
  }
  // Only reached when the first branch failed, so this covers values below 1e-6 or at least 1e21:
  // 1e-7 gives "1e-07".
  if (a < 1e-6 || a >= 1e21) {
    return std::to_chars(p, p + kMaxNumber, v, std::chars_format::scientific).ptr;
  }
  // From 2^53 to 1e21, to_chars in fixed form would spell out the double's exact value
  // (999999999999999868928); the shortest digits padded with zeros (999999999999999900000) read
  // back the same, so take those from the scientific form: "9.999999999999999e+20".
  char sci[kMaxNumber];
  const char* const begin = sci;
  // Formats the magnitude; the sign is written separately below, so the digit loop sees only
  // digits and '.'.
  const char* end = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific).ptr;
  const char* ePos = std::find(begin, end, 'e');
  int exponent = 0;
  std::from_chars(ePos + 2, end, exponent);  // always "e+NN" in this range
  // One more integer digit than the exponent. For 9.999999999999999e+20 the exponent is 20, giving
  // 21 digits before any point.
  const auto intDigits = static_cast<std::ptrdiff_t>(exponent) + 1;
  if (v < 0) *p++ = '-';
  std::ptrdiff_t written = 0;
  // Copies the mantissa digits while skipping its '.', and places a '.' only if more digits remain
  // once the integer part is full.
  for (const char* c = sci; c < ePos; ++c) {
    if (*c == '.') continue;
    if (written == intDigits) *p++ = '.';
    *p++ = *c;
    ++written;
  }
  // Pads the integer part with zeros: the 16 digits of 9.999999999999999e+20 plus five zeros give
  // "999999999999999900000".
  for (; written < intDigits; ++written) *p++ = '0';
  return p;
}

// A sample value: a JSON number when it is finite, else the string Prometheus's JSON API uses
// for it (JSON has no number for NaN or the infinities).
char* putValue(char* p, double v) {
  // NaN is tested first because it fails every comparison, including the sign test below.
  if (std::isnan(v)) return put(p, "\"NaN\"");
  if (std::isinf(v)) return v > 0 ? put(p, "\"+Inf\"") : put(p, "\"-Inf\"");
  return putNumber(p, v);
}

// The fixed object text (`{"labels":`, `,"samples":`, two nulls and the exemplars/histograms tail)
// comes to 65 bytes, within 96. Each label's `{"name":,"value":},` is 19 bytes, within 32, plus
// the escaped bounds of its two strings.
std::size_t seriesBound(const TimeSeries& ts) {
  std::size_t n = 96 + ts.samples.size() * kMaxSample;
  for (const Label& l : ts.labels) {
    n += 32 + jsonStringBound(l.name.size()) + jsonStringBound(l.value.size());
  }
  return n;
}

// Raw room at the end of a string. The string's size only grows (it is the buffer's high-water
// mark); `used` says how much of it holds text.
class RawOut {
 public:
  // Starts writing at the string's current size, so `appendCacheJson` appends after whatever `out`
  // already holds.
  explicit RawOut(std::string& out) : out_(out), used_(out.size()) {}
  // Trims the slack room, so the string ends exactly at the last `done`. After an early error it
  // therefore holds the partial text.
  ~RawOut() { out_.resize(used_); }
  RawOut(const RawOut&) = delete;
  RawOut& operator=(const RawOut&) = delete;

  char* room(std::size_t n) {
    // Grows to at least double the size to keep resizes rare. Example: used 10, n 100, size 64
    // resizes to max(110, 128) = 128.
    if (used_ + n > out_.size()) out_.resize(std::max(used_ + n, out_.size() * 2));
    // The pointer stays valid only until the next `room`, which may reallocate. `encode` therefore
    // records its position with `done` before each `room`.
    return out_.data() + used_;
  }
  void done(char* p) { used_ = static_cast<std::size_t>(p - out_.data()); }
  std::size_t used() const { return used_; }
  // Hands the text to `write` and starts over at the front.
  Error flush(const JsonWriteFn& write) {
    // Resetting `used_` keeps the string's size, so the next chunk reuses the same memory.
    Error err = write(std::string_view(out_.data(), used_));
    used_ = 0;
    return err;
  }

 private:
  std::string& out_;
  std::size_t used_;
};

// Needs `seriesBound(ts)` bytes at `p`. Empty label and sample lists are written as null.
char* putSeries(char* p, const TimeSeries& ts, EncodeStats& stats) {
  p = put(p, "{\"labels\":");
  if (ts.labels.empty()) {
    p = put(p, "null");
  } else {
    *p++ = '[';
    for (const Label& l : ts.labels) {
      *p++ = '{';
      if (!l.name.empty()) {
        p = put(p, "\"name\":");
        p = writeJsonString(p, l.name);
      }
      if (!l.value.empty()) {
        if (!l.name.empty()) *p++ = ',';
        p = put(p, "\"value\":");
        p = writeJsonString(p, l.value);
      }
      *p++ = '}';
      *p++ = ',';
    }
    // Overwrites the comma after the last label with the closing bracket; the list is non-empty
    // here, so that comma exists.
    p[-1] = ']';
  }
  p = put(p, ",\"samples\":");
  if (ts.samples.empty()) {
    p = put(p, "null");
  } else {
    *p++ = '[';
    for (const Sample& s : ts.samples) {
      *p++ = '{';
      // A zero value or zero timestamp leaves its key out, so a zero sample is "{}"; the reader
      // takes a missing key as zero. -0.0 compares equal to 0, so it is left out as well.
      if (s.value != 0) {
        p = put(p, "\"value\":");
        p = putValue(p, s.value);
      }
      if (s.timestamp != 0) {
        if (s.value != 0) *p++ = ',';
        p = put(p, "\"timestamp\":");
        p = putInt(p, s.timestamp);
      }
      *p++ = '}';
      *p++ = ',';
    }
    p[-1] = ']';
  }
  ++stats.series;
  return put(p, ",\"exemplars\":null,\"histograms\":null}");
}

}  // namespace

// The sum over a non-empty batch equals the length of its "[...]" list less the '[', because the
// last comma becomes ']'. A series with no labels and no samples measures 65 + 1 = 66.
std::uint64_t seriesJsonBytes(const TimeSeries& ts) {
  thread_local std::string scratch;
  const std::size_t bound = seriesBound(ts);
  if (scratch.size() < bound) scratch.resize(bound);
  EncodeStats ignored;
  const char* end = putSeries(scratch.data(), ts, ignored);
  const auto bytes = static_cast<std::uint64_t>(end - scratch.data()) + 1;  // and its comma
  // Large series leave no large buffer behind on the thread.
  if (scratch.size() > (std::size_t{1} << 20)) std::string().swap(scratch);
  return bytes;
}

void appendJsonNumber(std::string& out, double v) {
  char buf[kMaxNumber];
  out.append(buf, putNumber(buf, v));
}

// Makes the same `appendRfc3339` check that `encode` makes, so a caller can refuse before creating
// any file.
bool representable(const std::deque<CachedMetric>& batches) {
  std::string stamp;
  for (const CachedMetric& cm : batches) {
    stamp.clear();
    if (!appendRfc3339(stamp, cm.timestamp)) return false;
  }
  return true;
}

namespace {

// Writes the whole cache into `raw`; with `write`, passes the text on whenever more than
// `chunkBytes` have gathered, so the text of a large cache never sits in memory whole.
Error encode(RawOut& raw, const std::deque<CachedMetric>& batches, EncodeStats& stats,
             const JsonWriteFn* write, std::size_t chunkBytes) {
  // Opens the top-level array, which is closed after the last batch.
  char* p = raw.room(1);
  *p++ = '[';
  raw.done(p);
  bool firstBatch = true;
  for (const CachedMetric& cm : batches) {
    // 32 bytes covers the separating comma, `{"metrics":` and either "null" or '['.
    p = raw.room(32);
    if (!firstBatch) *p++ = ',';
    firstBatch = false;
    p = put(p, "{\"metrics\":");
    const MetricBatch& batch = *cm.metrics;
    if (batch.empty()) {
      p = put(p, "null");
    } else {
      *p++ = '[';
      for (const TimeSeries& ts : batch) {
        raw.done(p);
        // Flushes only between series, so each chunk ends on a series boundary and exceeds
        // `chunkBytes` by at most the series and batch text written since the last check.
        if (write && raw.used() > chunkBytes) {
          if (Error err = raw.flush(*write)) return err;
        }
        p = putSeries(raw.room(seriesBound(ts)), ts, stats);
        *p++ = ',';
      }
      // Replaces the last series' comma with ']', as `putSeries` does for its lists.
      p[-1] = ']';
    }
    raw.done(p);
    p = put(raw.room(kMaxBatchTail), ",\"timestamp\":\"");
    raw.done(p);
    // The stamp is built apart because its length is not known ahead; room for it is reserved once
    // it is built.
    std::string stamp;
    // On failure, `appendCacheJson` leaves the text written so far in `out`, while
    // `streamCacheJson` may already have passed earlier chunks to `write`.
    if (!appendRfc3339(stamp, cm.timestamp)) {
      return Error::make("time stamp of a cached batch lies outside the years 0000 to 9999");
    }
    p = raw.room(kMaxBatchTail + stamp.size());
    std::memcpy(p, stamp.data(), stamp.size());
    p += stamp.size();
    p = put(p, "\",\"size\":");
    p = putInt(p, cm.size);
    *p++ = '}';
    raw.done(p);
  }
  p = raw.room(1);
  *p++ = ']';
  raw.done(p);
  // The final flush hands over the rest, including the closing bracket.
  if (write) return raw.flush(*write);
  return {};
}

}  // namespace

Error appendCacheJson(std::string& out, const std::deque<CachedMetric>& batches,
                      EncodeStats& stats) {
  RawOut raw(out);
  return encode(raw, batches, stats, nullptr, 0);
}

Error streamCacheJson(const std::deque<CachedMetric>& batches, EncodeStats& stats,
                      std::string& buffer, std::size_t chunkBytes, const JsonWriteFn& write) {
  // Clearing keeps the buffer's allocation, so repeated saves do not allocate again.
  buffer.clear();
  RawOut raw(buffer);
  return encode(raw, batches, stats, &write, chunkBytes);
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

using Json = nlohmann::json;

// The layout never nests deeper than six levels; ignored keys get some room, but a file that
// opens a million arrays stops here instead of growing the parser's stack.
constexpr std::size_t kMaxDepth = 64;

// Lower-cases only ASCII letters of `key`, so `want` must be lower case. "Metrics" and "METRICS"
// both match "metrics".
bool keyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// The strings the writer uses for values JSON has no number for.
bool nonFiniteValue(std::string_view text, double& out) {
  // Only these three exact spellings, with letter case kept, are taken as non-finite values.
  if (text == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (text == "+Inf") {
    out = std::numeric_limits<double>::infinity();
  } else if (text == "-Inf") {
    out = -std::numeric_limits<double>::infinity();
  } else {
    return false;
  }
  return true;
}

// The batch being built; only one exists at a time, and it is emptied after each emit.
struct LoadedBatch {
  MetricBatch batch;
  ZonedTime timestamp;
  std::int64_t size = 0;
};

// A SAX handler that fills the batches directly; it keeps its own stack of open containers, so
// neither it nor the parser recurses.
class CacheJsonReader {
 public:
  // Null stands for empty or zero wherever a value is expected. A top-level null yields no
  // batches, and a null in the batches array is handed on at once as an empty batch.
  bool null() {
    if (skip_ > 0) return true;
    switch (slot()) {
      case Slot::Top:
        return true;
      case Slot::BatchElem:
        current_ = {};
        emit();
        return true;
      case Slot::SeriesElem:
        batch().batch.emplace_back();
        return true;
      case Slot::LabelElem:
        series().labels.emplace_back();
        return true;
      case Slot::SampleElem:
        series().samples.emplace_back();
        return true;
      case Slot::Metrics:
        batch().batch.clear();
        return true;
      case Slot::BatchTime:
        batch().timestamp = {};
        return true;
      case Slot::BatchSize:
        batch().size = 0;
        return true;
      case Slot::Labels:
        series().labels.clear();
        return true;
      case Slot::Samples:
        series().samples.clear();
        return true;
      case Slot::LabelName:
        series().labels.back().name.clear();
        return true;
      case Slot::LabelValue:
        series().labels.back().value.clear();
        return true;
      case Slot::SampleValue:
        series().samples.back().value = 0;
        return true;
      case Slot::SampleTime:
        series().samples.back().timestamp = 0;
        return true;
      case Slot::Ignored:
        return true;
    }
    return true;
  }

  // A boolean is accepted only where it is ignored.
  bool boolean(bool) { return scalar("a boolean"); }

  // Integers are taken for a sample's value (as a double), a sample's timestamp and a batch's
  // size; anywhere else they are an error unless ignored.
  bool number_integer(std::int64_t v) {  // NOLINT(readability-identifier-naming): SAX interface
    if (skip_ > 0) return true;
    switch (slot()) {
      case Slot::SampleValue:
        series().samples.back().value = static_cast<double>(v);
        return true;
      case Slot::SampleTime:
        series().samples.back().timestamp = v;
        return true;
      case Slot::BatchSize:
        batch().size = v;
        return true;
      default:
        return scalar("a number");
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
      // The parser reports non-negative integers above the int64 range as unsigned; the integer
      // fields refuse them, while a sample value takes any of them as a double.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail("cannot read number " + std::to_string(v) + " as " + where(s) +
                    ": out of range");
      }
      return number_integer(static_cast<std::int64_t>(v));
    }
    return scalar("a number");
  }

  // A fraction or exponent in an integer field is refused. `text` is the number as spelled in the
  // file, so the message shows it unchanged.
  bool number_float(double v, const std::string& text) {  // NOLINT(readability-identifier-naming)
    if (skip_ > 0) return true;
    const Slot s = slot();
    if (s == Slot::SampleValue) {
      series().samples.back().value = v;
      return true;
    }
    if (s == Slot::SampleTime || s == Slot::BatchSize) {
      return fail("cannot read number " + text + " as " + where(s));
    }
    return scalar("a number");
  }

  bool string(std::string& v) {
    if (skip_ > 0) return true;
    switch (slot()) {
      case Slot::LabelName:
        series().labels.back().name = std::move(v);
        return true;
      case Slot::LabelValue:
        series().labels.back().value = std::move(v);
        return true;
      // A string sample value is accepted only as one of the writer's three non-finite spellings.
      case Slot::SampleValue: {
        double value = 0;
        if (!nonFiniteValue(v, value)) {
          return fail("cannot read string " + quoteText(v) + " as a sample's \"value\"");
        }
        series().samples.back().value = value;
        return true;
      }
      case Slot::BatchTime: {
        auto t = parseRfc3339(v);
        if (!t) return fail("time stamp " + quoteText(v) + " is not an RFC 3339 date and time");
        batch().timestamp = *t;
        return true;
      }
      default:
        return scalar("a string");
    }
  }

  bool binary(Json::binary_t&) { return fail("unexpected binary value"); }

  // The depth check comes first, so even ignored values count toward the limit.
  bool start_object(std::size_t) {  // NOLINT(readability-identifier-naming)
    if (!deeper()) return false;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (slot()) {
      case Slot::BatchElem:
        current_ = {};
        return open(Frame::Batch);
      case Slot::SeriesElem:
        batch().batch.emplace_back();
        return open(Frame::Series);
      case Slot::LabelElem:
        series().labels.emplace_back();
        return open(Frame::Label);
      case Slot::SampleElem:
        series().samples.emplace_back();
        return open(Frame::Sample);
      // An object under an unknown key starts a skip. From then on only nesting is counted, until
      // the matching close brings `skip_` back to zero.
      case Slot::Ignored:
        ++skip_;
        return true;
      default:
        return mismatch("an object");
    }
  }

  // Known arrays clear what the slot held, so if a key appears twice the later array replaces the
  // earlier one.
  bool start_array(std::size_t) {  // NOLINT(readability-identifier-naming)
    if (!deeper()) return false;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (slot()) {
      case Slot::Top:
        return open(Frame::Batches);
      case Slot::Metrics:
        batch().batch.clear();
        return open(Frame::SeriesList);
      case Slot::Labels:
        series().labels.clear();
        return open(Frame::Labels);
      case Slot::Samples:
        series().samples.clear();
        return open(Frame::Samples);
      case Slot::Ignored:
        ++skip_;
        return true;
      default:
        return mismatch("an array");
    }
  }

  // The key sets `field_` for the innermost tracked object. An unknown key maps to Other, which
  // `slot` turns into Ignored, and a repeated key simply points at the same field again.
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
      default:
        break;
    }
    return true;
  }

  bool end_object() { return close(); }  // NOLINT(readability-identifier-naming)
  bool end_array() { return close(); }   // NOLINT(readability-identifier-naming)

  // Ending through `fail` keeps the first message, so an error set by a handler is not replaced by
  // the parse error that follows it.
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

  explicit CacheJsonReader(const CachedBatchSink& sink) : sink_(sink) {}

  const std::string& error() const { return error_; }

 private:
  // One entry per container of the layout that the reader tracks; ignored containers are counted
  // in `skip_` instead of pushed here.
  enum class Frame : std::uint8_t {
    Batches,
    Batch,
    SeriesList,
    Series,
    Labels,
    Label,
    Samples,
    Sample
  };
  enum class Field : std::uint8_t { Other, Metrics, Timestamp, Size, Labels, Samples, Name, Value };
  // Where the next value goes.
  enum class Slot : std::uint8_t {
    Top,
    BatchElem,
    SeriesElem,
    LabelElem,
    SampleElem,
    Metrics,
    BatchTime,
    BatchSize,
    Labels,
    Samples,
    LabelName,
    LabelValue,
    SampleValue,
    SampleTime,
    Ignored
  };

  // Inside an array the frame alone decides where the next value goes; inside an object, the last
  // key read also decides.
  Slot slot() const {
    if (stack_.empty()) return Slot::Top;
    switch (stack_.back()) {
      case Frame::Batches:
        return Slot::BatchElem;
      case Frame::SeriesList:
        return Slot::SeriesElem;
      case Frame::Labels:
        return Slot::LabelElem;
      case Frame::Samples:
        return Slot::SampleElem;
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
      case Slot::Top:
        return "the cache (an array of batches)";
      case Slot::BatchElem:
        return "a cached batch (an object)";
      case Slot::SeriesElem:
        return "a series (an object)";
      case Slot::LabelElem:
        return "a label (an object)";
      case Slot::SampleElem:
        return "a sample (an object)";
      case Slot::Metrics:
        return "\"metrics\" (an array)";
      case Slot::BatchTime:
        return "a batch's \"timestamp\" (a string)";
      case Slot::BatchSize:
        return "\"size\" (an integer)";
      case Slot::Labels:
        return "\"labels\" (an array)";
      case Slot::Samples:
        return "\"samples\" (an array)";
      case Slot::LabelName:
        return "a label's \"name\" (a string)";
      case Slot::LabelValue:
        return "a label's \"value\" (a string)";
      case Slot::SampleValue:
        return "a sample's \"value\" (a number)";
      case Slot::SampleTime:
        return "a sample's \"timestamp\" (an integer)";
      case Slot::Ignored:
        break;
    }
    return "an ignored key";
  }

  // A scalar of the wrong kind is an error unless it sits in an ignored place.
  bool scalar(const char* what) {
    if (skip_ > 0 || slot() == Slot::Ignored) return true;
    return mismatch(what);
  }
  bool mismatch(const char* what) {
    return fail(std::string("cannot read ") + what + " as " + where(slot()));
  }
  // Returning false makes the SAX parser stop, and only the first message is kept.
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  // Tracked frames and skipped levels together may not reach 64.
  bool deeper() {
    if (stack_.size() + skip_ < kMaxDepth) return true;
    return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  bool open(Frame f) {
    stack_.push_back(f);
    field_ = Field::Other;
    return true;
  }
  // Relies on the parser having matched brackets, so the stack is never empty when a tracked
  // container closes. Closing a batch object hands the batch on.
  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    const Frame closed = stack_.back();
    stack_.pop_back();
    if (closed == Frame::Batch) emit();
    return true;
  }
  // Hands the finished batch on, so only one batch at a time is held here.
  void emit() {
    // The batch is moved into a shared const batch, so its series are not copied.
    sink_(CachedMetric{std::make_shared<const MetricBatch>(std::move(current_.batch)),
                       current_.timestamp, current_.size});
    current_ = {};
  }

  LoadedBatch& batch() { return current_; }
  // Valid because each Series frame is opened only after its series has been appended to the
  // current batch.
  TimeSeries& series() { return current_.batch.back(); }

  const CachedBatchSink& sink_;
  LoadedBatch current_;
  std::vector<Frame> stack_;
  std::size_t skip_ = 0;  // depth inside a value that is being ignored
  // The last key seen in the innermost tracked object; opening a container resets it, so a new
  // object starts with no field.
  Field field_ = Field::Other;
  std::string error_;
};

}  // namespace

namespace {

// Runs the reader over any input the library takes; the library's own failures (out of memory)
// become errors like any other.
template <typename Input>
Error runReader(Input&& input, const CachedBatchSink& sink) {
  // The reader lives for one parse; the sink receives batches while parsing is still in progress.
  CacheJsonReader reader(sink);
  bool ok = false;
  try {
    // Returns false once a handler has refused. Library exceptions, such as allocation failures,
    // become an Error through the catch below.
    ok = Json::sax_parse(std::forward<Input>(input), &reader);
  } catch (const std::exception& ex) {
    return Error::make(ex.what());
  }
  if (ok) return {};
  // If the parser stopped without the reader having recorded a message, a generic one is used
  // instead.
  return Error::make(reader.error().empty() ? "invalid cache data" : reader.error());
}

// Reads a descriptor in chunks for the parser, keeping the first read error.
class FdBuffer : public std::streambuf {
 public:
  // Keeps a reference to `path`, which must outlive the buffer; `readCacheFile`'s argument does.
  FdBuffer(int fd, const std::string& path) : fd_(fd), path_(path), buf_(kChunkBytes) {}
  const Error& error() const { return error_; }

 protected:
  int_type underflow() override {
    // Bytes of the current chunk remain, so no read is needed.
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n > 0) {
        setg(buf_.data(), buf_.data(), buf_.data() + n);
        return traits_type::to_int_type(*gptr());
      }
      // Interrupted reads are retried. EAGAIN ends the input without recording an error, while any
      // other failure records an error and also ends the input.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) error_ = Error::fromErrno(errno, "read", path_);
      // End of file and a failed read look the same to the parser, which then reports a truncated
      // text; `readCacheFile` checks the buffer's error first.
      return traits_type::eof();
    }
  }

 private:
  static constexpr std::size_t kChunkBytes = std::size_t{64} * 1024;
  int fd_;
  const std::string& path_;
  std::vector<char> buf_;
  Error error_;
};

}  // namespace

Error parseCacheJson(std::string_view text, const CachedBatchSink& sink) {
  return runReader(text, sink);
}

Result<std::vector<CachedMetric>> parseCacheJson(std::string_view text) {
  std::vector<CachedMetric> out;
  // Collects every batch in file order. On error the batches collected so far are dropped along
  // with `out`.
  if (Error err = parseCacheJson(text, [&out](CachedMetric cm) { out.push_back(std::move(cm)); })) {
    return err;
  }
  return out;
}

CacheFileError readCacheFile(int fd, const std::string& path, const CachedBatchSink& sink) {
  FdBuffer buffer(fd, path);
  std::istream in(&buffer);
  Error err = runReader(in, sink);
  // A read error outranks the parse error it caused, and it is flagged as a read failure.
  if (buffer.error()) return {buffer.error(), true};
  return {std::move(err), false};
}

// ---------------------------------------------------------------------------------------------
// Files

Error makeDirectories(const std::string& dir, mode_t mode) {
  // Every ancestor first; an ancestor that exists (as anything) is left to the next step to
  // judge, so a file in the way shows up as "not a directory".
  for (std::size_t i = 1; i < dir.size(); ++i) {
    // Creates the prefix before each '/' that does not follow another '/'. For "/a//b/c" it makes
    // "/a" and "/a//b", and the call below makes the whole path.
    if (dir[i] != '/' || dir[i - 1] == '/') continue;
    const std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return Error::fromErrno(errno, "mkdir", prefix);
    }
  }
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  // `errno` is saved because `stat` may overwrite it.
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // An existing path that is not a directory is reported as ENOTDIR, since the EEXIST from mkdir
    // would be misleading.
    return Error::fromErrno(ENOTDIR, "mkdir", dir);
  }
  return Error::fromErrno(err, "mkdir", dir);
}

}  // namespace halvern
