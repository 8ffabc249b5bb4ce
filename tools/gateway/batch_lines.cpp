/*
 * Formats a decoded envelope for the gateway's output. The text is either one summary line with
 * counts and the distinct metric names, or one JSON object per series, with strings escaped by
 * appendJsonString.
 */
#include "gateway/batch_lines.h"

#include <cstdio>
#include <set>

#include "wire/json_text.h"

namespace halvern::gateway {

std::string summaryLine(std::uint64_t connection, const wire::DecodedEnvelope& envelope) {
  // The ordered set both sorts and deduplicates the __name__ values. The views point into the
  // envelope, which must outlive this call.
  std::set<std::string_view> names;
  for (const auto& ts : envelope.series) {
    for (const auto& l : ts.labels) {
      if (l.name == "__name__") names.insert(l.value);
    }
  }
  std::string line = "batch connection=" + std::to_string(connection) +
                     " series=" + std::to_string(envelope.series.size()) +
                     " compressed_bytes=" + std::to_string(envelope.compressedSize) + " metrics=";
  bool first = true;
  for (auto n : names) {
    if (!first) line += ',';
    first = false;
    line += n;
  }
  return line + "\n";
}

std::string seriesJsonLines(const MetricBatch& series) {
  std::string text;
  for (const auto& ts : series) {
    text += "{\"labels\":{";
    bool first = true;
    for (const auto& l : ts.labels) {
      if (!first) text += ',';
      first = false;
      wire::appendJsonString(text, l.name);
      text += ':';
      wire::appendJsonString(text, l.value);
    }
    text += "},\"samples\":[";
    first = true;
    for (const auto& s : ts.samples) {
      if (!first) text += ',';
      first = false;
      char buf[64];
      // Seventeen significant digits are enough for any double to read back as the same value; the
      // timestamp is widened to long long to match %lld.
      std::snprintf(buf, sizeof buf, "{\"value\":%.17g,\"timestamp\":%lld}", s.value,
                    static_cast<long long>(s.timestamp));
      text += buf;
    }
    text += "]}\n";
  }
  return text;
}

}  // namespace halvern::gateway
