// A direct proto3 writer for the remote-write WriteRequest: no intermediate message objects.
//
// Wire layout (field numbers of the remote-write messages):
//   WriteRequest: 1 timeseries (message)
//   TimeSeries:   1 labels (message), 2 samples (message)
//   Label:        1 name (string), 2 value (string)
//   Sample:       1 value (double, fixed64), 2 timestamp (int64, varint)
// proto3 leaves out empty strings and zero numbers. For the double the test is on the bits, as
// libprotobuf does: -0.0 and every NaN are written, only +0.0 is left out. Repeated message
// fields are always written, even when empty.
#include "wire/write_request.h"

#include <bit>
#include <cstring>
#include <string>

#include "wire/wire_format.h"

namespace halvern::wire {
namespace {

constexpr char kTagTimeSeries = 0x0a;  // field 1, length-delimited
constexpr char kTagLabel = 0x0a;       // field 1, length-delimited
constexpr char kTagSample = 0x12;      // field 2, length-delimited
constexpr char kTagName = 0x0a;        // field 1, length-delimited
constexpr char kTagValue = 0x12;       // field 2, length-delimited
constexpr char kTagDouble = 0x09;      // field 1, 64-bit
constexpr char kTagTimestamp = 0x10;   // field 2, varint

// ceil(bits / 7) without a division: (9 * bits + 64) / 64 agrees for every width from 1 to 64.
inline std::uint64_t varintSize(std::uint64_t v) {
  return (static_cast<std::uint64_t>(std::bit_width(v | 1)) * 9 + 64) / 64;
}

inline std::uint64_t doubleBits(double v) { return std::bit_cast<std::uint64_t>(v); }

inline std::uint64_t stringFieldSize(std::size_t length) {
  return length == 0 ? 0 : 1 + varintSize(length) + length;
}

inline std::uint64_t labelSize(const Label& label) {
  return stringFieldSize(label.name.size()) + stringFieldSize(label.value.size());
}

inline std::uint64_t sampleSize(const Sample& sample) {
  std::uint64_t size = 0;
  if (doubleBits(sample.value) != 0) size += 1 + 8;
  if (sample.timestamp != 0) size += 1 + varintSize(static_cast<std::uint64_t>(sample.timestamp));
  return size;
}

inline std::uint64_t seriesSize(const TimeSeries& series) {
  std::uint64_t size = 0;
  for (const Label& label : series.labels) {
    const std::uint64_t n = labelSize(label);
    size += 1 + varintSize(n) + n;
  }
  for (const Sample& sample : series.samples) {
    const std::uint64_t n = sampleSize(sample);
    size += 1 + varintSize(n) + n;
  }
  return size;
}

inline char* putVarint(char* out, std::uint64_t v) {
  if (v < 0x80) {  // every label and nearly every length the agent writes
    *out = static_cast<char>(v);
    return out + 1;
  }
  while (v >= 0x80) {
    *out++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<char>(v);
  return out;
}

inline char* putString(char* out, char tag, const std::string& s) {
  if (s.empty()) return out;
  *out++ = tag;
  out = putVarint(out, s.size());
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

inline char* putSample(char* out, const Sample& sample) {
  *out++ = kTagSample;
  out = putVarint(out, sampleSize(sample));
  const std::uint64_t bits = doubleBits(sample.value);
  if (bits != 0) {
    *out++ = kTagDouble;
    for (int i = 0; i < 8; ++i) *out++ = static_cast<char>(bits >> (8 * i));  // little endian
  }
  if (sample.timestamp != 0) {
    *out++ = kTagTimestamp;
    out = putVarint(out, static_cast<std::uint64_t>(sample.timestamp));
  }
  return out;
}

}  // namespace

std::uint64_t measureWriteRequest(std::span<const std::span<const TimeSeries>> parts,
                                  std::vector<std::uint64_t>& seriesSizes) {
  seriesSizes.clear();
  std::uint64_t total = 0;
  for (const auto& part : parts) {
    for (const TimeSeries& series : part) {
      const std::uint64_t n = seriesSize(series);
      seriesSizes.push_back(n);
      total += 1 + varintSize(n) + n;
    }
  }
  return total;
}

char* writeWriteRequest(char* out, std::span<const std::span<const TimeSeries>> parts,
                        const std::vector<std::uint64_t>& seriesSizes) {
  auto size = seriesSizes.begin();
  for (const auto& part : parts) {
    for (const TimeSeries& series : part) {
      *out++ = kTagTimeSeries;
      out = putVarint(out, *size++);
      for (const Label& label : series.labels) {
        *out++ = kTagLabel;
        out = putVarint(out, labelSize(label));
        out = putString(out, kTagName, label.name);
        out = putString(out, kTagValue, label.value);
      }
      for (const Sample& sample : series.samples) out = putSample(out, sample);
    }
  }
  return out;
}

std::uint64_t writeRequestSize(std::span<const std::span<const TimeSeries>> parts) {
  std::uint64_t total = 0;
  for (const auto& part : parts) {
    for (const TimeSeries& series : part) {
      const std::uint64_t n = seriesSize(series);
      total += 1 + varintSize(n) + n;
    }
  }
  return total;
}

void appendWriteRequest(std::string& out, std::span<const std::span<const TimeSeries>> parts,
                        std::vector<std::uint64_t>& seriesSizes) {
  const std::uint64_t total = measureWriteRequest(parts, seriesSizes);
  const std::size_t start = out.size();
  out.resize(start + total);
  writeWriteRequest(out.data() + start, parts, seriesSizes);
}

void appendWriteRequest(std::string& out, std::span<const std::span<const TimeSeries>> parts) {
  std::vector<std::uint64_t> seriesSizes;
  appendWriteRequest(out, parts, seriesSizes);
}

}  // namespace halvern::wire
