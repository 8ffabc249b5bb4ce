/*
 * Checks EnvelopeEncoder's JSON envelopes by taking them apart with independent libraries: a fixed
 * JSON prefix, a Base64 body, Snappy block compression and a remote-write protobuf. decodeEnvelope
 * runs that chain and asserts each layer, so tests can compare the decoded series with the batch
 * they encoded. Cases cover the empty batch, one exact small envelope, a large batch with special
 * doubles, and an encoder reused across batches and multi-part input.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <snappy.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "remote_write.pb.h"
#include "wire/wire_format.h"

namespace halvern::wire {
namespace {

// The envelope's fixed text up to the opening quote of the body; every envelope starts with it and
// ends with the closing quote and brace.
constexpr std::string_view kHead =
    R"({"type":"metrics","method":"POST","path":"api/v1/write","headers":{)"
    R"("Content-Type":"application/x-protobuf","X-Prometheus-Remote-Write-Version":"0.1.0"},)"
    R"("body":")";

// An independent Base64 decoder; EVP_DecodeBlock keeps the zero bytes that padding stands for.
std::string decodeBase64(const std::string& text) {
  // 3 bytes per 4-character group is the most the text can hold.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << "not Base64: " << text.substr(0, 64);
  // EVP_DecodeBlock counts padding as zero bytes, so one byte is trimmed per '=' among the last
  // two characters. "AA==" decodes to 3 bytes, less 2 for padding, giving 1.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(std::max(n, 0)) - padding);
  return out;
}

struct Decoded {
  std::string compressed;
  std::string protobuf;
  testpb::WriteRequest request;
};

// Takes an envelope apart with independent tools: the JSON reader, OpenSSL's Base64, Snappy's
// own decompressor and libprotobuf.
Decoded decodeEnvelope(std::string_view json) {
  Decoded d;
  EXPECT_EQ(json.substr(0, kHead.size()), kHead);
  EXPECT_TRUE(json.ends_with("\"}"));
  const auto doc = nlohmann::json::parse(json);
  // Exactly five keys, so no extra field may appear.
  EXPECT_EQ(doc.size(), 5u);
  EXPECT_EQ(doc["type"], "metrics");
  EXPECT_EQ(doc["method"], "POST");
  EXPECT_EQ(doc["path"], "api/v1/write");
  EXPECT_EQ(doc["headers"], (nlohmann::json{{"Content-Type", "application/x-protobuf"},
                                            {"X-Prometheus-Remote-Write-Version", "0.1.0"}}));
  const std::string body = doc["body"];
  // Only the standard Base64 alphabet and '=' may appear, so no JSON escape can hide in the body.
  EXPECT_EQ(
      body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
  d.compressed = decodeBase64(body);
  // IsValidCompressedBuffer checks the block framing before Uncompress fills protobuf.
  EXPECT_TRUE(snappy::IsValidCompressedBuffer(d.compressed.data(), d.compressed.size()));
  EXPECT_TRUE(snappy::Uncompress(d.compressed.data(), d.compressed.size(), &d.protobuf));
  EXPECT_TRUE(d.request.ParseFromString(d.protobuf));
  return d;
}

// Builds one series with six labels in a fixed order and one sample; the round-trip test compares
// labels by index, so the encoder must keep that order.
TimeSeries series(std::string name, double value, std::int64_t ts) {
  return TimeSeries{{{"__name__", std::move(name)},
                     {"device", "sda"},
                     {"instance", "host-1"},
                     {"job", kJobName},
                     {"user_uuid", "u-1"},
                     {"machine_id", "m-1"}},
                    {{value, ts}}};
}

TEST(EnvelopeEncoder, EmptyBatchHasAllKeysAndAOneByteBlock) {
  EnvelopeEncoder encoder;
  auto env = encoder.encode(std::span<const TimeSeries>());
  ASSERT_TRUE(env.ok()) << env.error().text();
  // Zero-byte WriteRequest -> Snappy block holding only the length varint 0 -> "AA==".
  EXPECT_EQ(env->json, std::string(kHead) + R"(AA=="})");
  // One byte: only the Snappy length varint.
  EXPECT_EQ(env->compressedSize, 1u);
  // lastProtobuf holds the uncompressed protobuf of the latest encode, empty here.
  EXPECT_EQ(encoder.lastProtobuf(), "");
  const Decoded d = decodeEnvelope(env->json);
  EXPECT_EQ(d.compressed, std::string(1, '\0'));
  EXPECT_EQ(d.request.timeseries_size(), 0);
}

TEST(EnvelopeEncoder, ExactTextOfASmallEnvelope) {
  EnvelopeEncoder encoder;
  const std::vector<TimeSeries> batch = {TimeSeries{{{"a", "b"}}, {{1.0, 2}}}};
  auto env = encoder.encode(batch);
  ASSERT_TRUE(env.ok());
  // 0a 15 | 0a 06 0a 01 'a' 12 01 'b' | 12 0b 09 <1.0 LE> 10 02: 23 bytes, which Snappy
  // stores as its length varint, one literal tag and the bytes themselves.
  EXPECT_EQ(env->json, std::string(kHead) + R"(F1gKFQoGCgFhEgFiEgsJAAAAAAAA8D8QAg=="})");
  // 25 = 1 length varint + 1 literal tag + 23 protobuf bytes.
  EXPECT_EQ(env->compressedSize, 25u);
}

TEST(EnvelopeEncoder, RoundTripsThroughIndependentDecoders) {
  // A batch big enough for Snappy to find matches, with values that must survive bit for bit.
  std::vector<TimeSeries> batch;
  // Names cycle through 37 variants and the other labels repeat, giving Snappy repeated runs to
  // match.
  for (int i = 0; i < 2000; ++i) {
    batch.push_back(
        series("halvern_disk_reads_total_" + std::to_string(i % 37), i * 1.5, 1700000000000 + i));
  }
  // NaN, negative infinity and zero check that doubles pass through unchanged.
  batch.push_back(series("nan", std::numeric_limits<double>::quiet_NaN(), 1));
  batch.push_back(series("inf", -std::numeric_limits<double>::infinity(), 0));
  batch.push_back(series("zero", 0.0, 0));

  EnvelopeEncoder encoder;
  auto env = encoder.encode(batch);
  ASSERT_TRUE(env.ok());
  const Decoded d = decodeEnvelope(env->json);
  EXPECT_EQ(env->compressedSize, d.compressed.size());
  EXPECT_LT(d.compressed.size(), d.protobuf.size() / 2);  // really compressed, not stored
  // lastProtobuf must equal the bytes Snappy gives back.
  EXPECT_EQ(d.protobuf, encoder.lastProtobuf());

  ASSERT_EQ(d.request.timeseries_size(), static_cast<int>(batch.size()));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& got = d.request.timeseries(static_cast<int>(i));
    ASSERT_EQ(got.labels_size(), 6);
    for (int j = 0; j < 6; ++j) {
      ASSERT_EQ(got.labels(j).name(), batch[i].labels[static_cast<std::size_t>(j)].name);
      ASSERT_EQ(got.labels(j).value(), batch[i].labels[static_cast<std::size_t>(j)].value);
    }
    ASSERT_EQ(got.samples_size(), 1);
    ASSERT_EQ(got.samples(0).timestamp(), batch[i].samples[0].timestamp);
    // NaN never equals itself, so it is checked with isnan instead of equality.
    if (std::isnan(batch[i].samples[0].value)) {
      EXPECT_TRUE(std::isnan(got.samples(0).value()));
    } else {
      ASSERT_EQ(got.samples(0).value(), batch[i].samples[0].value);
    }
  }
}

TEST(EnvelopeEncoder, ReusedEncoderLeavesNothingOfTheLastBatch) {
  std::vector<TimeSeries> big;
  for (int i = 0; i < 500; ++i) big.push_back(series("big_" + std::to_string(i), i, i + 1));
  const std::vector<TimeSeries> small = {series("small", 2, 3)};
  const std::vector<TimeSeries> second = {series("second", 4, 5), series("third", 6, 7)};

  EnvelopeEncoder fresh;
  // A fresh encoder gives the reference text for the small batch.
  const std::string wantSmall(fresh.encode(small)->json);

  EnvelopeEncoder encoder;
  // Encoding a larger batch first leaves longer buffers behind; the next envelope must still match
  // the fresh one byte for byte.
  ASSERT_TRUE(encoder.encode(big).ok());
  auto env = encoder.encode(small);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->json, wantSmall);
  EXPECT_EQ(decodeEnvelope(env->json).request.timeseries(0).labels(0).value(), "small");

  // Several parts: one WriteRequest with the series of all parts in order.
  const std::vector<std::span<const TimeSeries>> parts = {small, {}, second};
  // The empty part adds nothing, and the result must equal a single encode of the joined series.
  env = encoder.encode(parts);
  ASSERT_TRUE(env.ok());
  const Decoded d = decodeEnvelope(env->json);
  ASSERT_EQ(d.request.timeseries_size(), 3);
  EXPECT_EQ(d.request.timeseries(0).labels(0).value(), "small");
  EXPECT_EQ(d.request.timeseries(1).labels(0).value(), "second");
  EXPECT_EQ(d.request.timeseries(2).labels(0).value(), "third");
  const std::vector<TimeSeries> joined = {small[0], second[0], second[1]};
  EXPECT_EQ(env->json, EnvelopeEncoder().encode(joined)->json);
}

}  // namespace
}  // namespace halvern::wire
