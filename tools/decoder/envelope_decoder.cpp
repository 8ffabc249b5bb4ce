/*
 * Decodes the JSON messages the agent sends. An auth message yields its two strings. A metrics
 * envelope carries a Base64 body that is decoded, Snappy-decompressed and then read as a protobuf
 * WriteRequest down to labels and samples. The protobuf side is a small bounds-checked reader,
 * ProtoReader, driven by forEachField. Per-message lambdas claim the fields they know and leave
 * all others to be skipped by wire type. Any malformed length, truncated value or unsupported wire
 * type fails the whole decode with a single error.
 */
#include "decoder/envelope_decoder.h"

#include <snappy.h>

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

namespace halvern::wire {

namespace {

// A reader over one protobuf message; every read checks the bounds.
class ProtoReader {
 public:
  explicit ProtoReader(std::string_view data) : data_(data) {}
  // The reader is finished once the cursor reaches the end of the data; forEachField loops on
  // this.
  bool done() const { return pos_ >= data_.size(); }

  // Reads base-128 groups, low group first, and stops at the first byte whose top bit is clear.
  // Running out of data, or a tenth group that still has its continuation bit set, returns false.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return false;
      auto byte = static_cast<unsigned char>(data_[pos_++]);
      out |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool bytes(std::string_view& out) {
    std::uint64_t n = 0;
    // The cursor never passes the end, so data_.size() - pos_ cannot underflow. Comparing the
    // length against the bytes left this way also avoids overflow when adding a huge declared
    // length to pos_.
    if (!varint(n) || n > data_.size() - pos_) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool fixed64(std::uint64_t& out) {
    if (data_.size() - pos_ < 8) return false;
    std::memcpy(&out, data_.data() + pos_, 8);  // little endian on every host we run on
    pos_ += 8;
    return true;
  }
  // Skips an unclaimed field by its wire type: 0 varint, 1 eight bytes, 2 length-delimited, 5 four
  // bytes. Types 3, 4, 6 and 7 count as malformed.
  bool skip(std::uint64_t wireType) {
    std::uint64_t ignoredNumber = 0;
    std::string_view ignoredBytes;
    switch (wireType) {
      case 0:
        return varint(ignoredNumber);
      case 1:
        return fixed64(ignoredNumber);
      case 2:
        return bytes(ignoredBytes);
      case 5:
        if (data_.size() - pos_ < 4) return false;
        pos_ += 4;
        return true;
      default:
        return false;
    }
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Calls onField(number, wireType, reader) for each field; the callback consumes the value
// (returning false on malformed input) or returns std::nullopt to have it skipped.
template <class OnField>
bool forEachField(std::string_view data, OnField onField) {
  ProtoReader r(data);
  while (!r.done()) {
    std::uint64_t key = 0;
    if (!r.varint(key)) return false;
    // The key packs the field number above its low three bits, which hold the wire type. For
    // example, key 0x12 is field 2 with type 2. A nullopt result means the field is skipped, false
    // aborts, and true continues.
    std::optional<bool> handled = onField(key >> 3, key & 7, r);
    if (!handled) {
      if (!r.skip(key & 7)) return false;
    } else if (!*handled) {
      return false;
    }
  }
  return true;
}

bool decodeLabel(std::string_view data, Label& out) {
  return forEachField(
      data, [&](std::uint64_t field, std::uint64_t type, ProtoReader& r) -> std::optional<bool> {
        // Only length-delimited fields 1 (name) and 2 (value) are read; anything else is skipped.
        if (type != 2 || (field != 1 && field != 2)) return std::nullopt;
        std::string_view s;
        if (!r.bytes(s)) return false;
        (field == 1 ? out.name : out.value) = std::string(s);
        return true;
      });
}

bool decodeSample(std::string_view data, Sample& out) {
  return forEachField(
      data, [&](std::uint64_t field, std::uint64_t type, ProtoReader& r) -> std::optional<bool> {
        // Field 1 is the double's eight raw bytes, copied bit for bit so that NaN payloads and
        // -0.0 survive; field 2 is the varint timestamp.
        if (field == 1 && type == 1) {
          std::uint64_t bits = 0;
          if (!r.fixed64(bits)) return false;
          std::memcpy(&out.value, &bits, sizeof bits);
          return true;
        }
        if (field == 2 && type == 0) {
          std::uint64_t v = 0;
          if (!r.varint(v)) return false;
          // The cast restores negative timestamps from their 64-bit two's-complement varint; for
          // example, -1 arrives as ten bytes and comes back as -1.
          out.timestamp = static_cast<std::int64_t>(v);
          return true;
        }
        return std::nullopt;
      });
}

bool decodeSeries(std::string_view data, TimeSeries& out) {
  return forEachField(
      data, [&](std::uint64_t field, std::uint64_t type, ProtoReader& r) -> std::optional<bool> {
        if (type != 2 || (field != 1 && field != 2)) return std::nullopt;
        std::string_view sub;
        if (!r.bytes(sub)) return false;
        // The label or sample is appended before it is decoded. A failure leaves a partial element
        // behind, but the whole request then fails, so the batch is discarded.
        if (field == 1) return decodeLabel(sub, out.labels.emplace_back());
        return decodeSample(sub, out.samples.emplace_back());
      });
}

std::string stringOr(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // A missing key, or a value that is not a string, both yield an empty string, so later checks
  // see "" rather than an exception.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<MetricBatch> decodeWriteRequest(std::string_view protobuf) {
  MetricBatch out;
  bool ok = forEachField(
      protobuf,
      [&](std::uint64_t field, std::uint64_t type, ProtoReader& r) -> std::optional<bool> {
        // Only field 1 (timeseries) is decoded; other top-level fields such as metadata are
        // skipped.
        if (field != 1 || type != 2) return std::nullopt;
        std::string_view sub;
        if (!r.bytes(sub)) return false;
        return decodeSeries(sub, out.emplace_back());
      });
  if (!ok) return Error::make("malformed WriteRequest");
  return out;
}

namespace {

DecodedAuth authFrom(const nlohmann::json& j) {
  // The type is always set to "auth" here; decodeAuthMessage and decodeMessage call this only
  // after seeing that type.
  return DecodedAuth{"auth", stringOr(j, "user_uuid"), stringOr(j, "agent_token")};
}

Result<DecodedEnvelope> envelopeFrom(const nlohmann::json& j) {
  DecodedEnvelope out;
  out.type = stringOr(j, "type");
  out.method = stringOr(j, "method");
  out.path = stringOr(j, "path");
  if (auto it = j.find("headers"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) out.headers[k] = v.get<std::string>();
    }
  }
  // The order matters. Base64 is decoded first, and the size recorded is the Snappy block before
  // Base64. The block is kept as body only after it has decompressed, and the series must then
  // decode from the decompressed protobuf.
  auto compressed = decodeBase64(stringOr(j, "body"));
  if (!compressed) return compressed.error();
  out.compressedSize = compressed->size();
  std::string protobuf;
  if (!snappy::Uncompress(compressed->data(), compressed->size(), &protobuf)) {
    return Error::make("body is not a Snappy block");
  }
  out.body = std::move(*compressed);
  auto series = decodeWriteRequest(protobuf);
  if (!series) return series.error();
  out.series = std::move(*series);
  return out;
}

Result<nlohmann::json> parseObject(std::string_view json) {
  // With the allow_exceptions argument set to false, bad JSON gives a discarded value instead of
  // throwing. Valid JSON that is not an object, such as an array or a number, is rejected too.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::make("not a JSON object");
  return j;
}

}  // namespace

Result<DecodedAuth> decodeAuthMessage(std::string_view json) {
  auto j = parseObject(json);
  if (!j) return j.error();
  if (stringOr(*j, "type") != "auth") return Error::make("not an auth message");
  return authFrom(*j);
}

Result<DecodedEnvelope> decodeEnvelope(std::string_view json) {
  auto j = parseObject(json);
  if (!j) return j.error();
  return envelopeFrom(*j);
}

Result<DecodedMessage> decodeMessage(std::string_view json) {
  auto j = parseObject(json);
  if (!j) return j.error();
  // An auth message never reaches the body decoding, so it carries no envelope errors.
  if (stringOr(*j, "type") == "auth") return DecodedMessage(authFrom(*j));
  auto env = envelopeFrom(*j);
  if (!env) return env.error();
  return DecodedMessage(std::move(*env));
}

}  // namespace halvern::wire
