// The metrics envelope, end to end: series built from the input are encoded, then read back
// with tools that share nothing with the encoder (nlohmann's JSON reader, OpenSSL's Base64,
// Snappy's own decompressor, libprotobuf) and must come out exactly as they went in. A second
// encode with the same encoder checks that reused buffers carry nothing over.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <snappy.h>

#include <algorithm>
#include <bit>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "remote_write.pb.h"
#include "wire/wire_format.h"

namespace {

using halvern::MetricBatch;
using halvern::TimeSeries;

// libprotobuf refuses proto3 strings that are not UTF-8, while the encoder copies label bytes
// whatever they are and only their lengths shape its output. Reading every input byte as a
// Latin-1 character keeps all 256 values apart and gives libprotobuf text it accepts.
std::string latin1ToUtf8(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Label text repeated beyond a small input is capped in total, so that one run stays fast.
constexpr std::size_t kRepeatBudget = 20 * 1024;

// A label text; sometimes repeated, so that lengths needing two- and three-byte varints come
// from a small input.
std::string labelText(FuzzedDataProvider& in, std::size_t& budget) {
  std::string piece = latin1ToUtf8(in.ConsumeRandomLengthString(32));
  std::size_t repeat = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(1, 600) : 1;
  if (piece.empty()) return piece;
  repeat = std::max<std::size_t>(1, std::min(repeat, budget / piece.size()));
  budget -= std::min(budget, piece.size() * (repeat - 1));
  std::string out;
  out.reserve(piece.size() * repeat);
  for (std::size_t i = 0; i < repeat; ++i) out += piece;
  return out;
}

std::vector<MetricBatch> buildParts(FuzzedDataProvider& in) {
  std::vector<MetricBatch> parts(in.ConsumeIntegralInRange<std::size_t>(1, 3));
  std::size_t budget = kRepeatBudget;
  const std::size_t series = in.ConsumeIntegralInRange<std::size_t>(0, 24);
  for (std::size_t s = 0; s < series && in.remaining_bytes() > 0; ++s) {
    TimeSeries ts;
    const std::size_t labels = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t l = 0; l < labels; ++l) {
      std::string name = labelText(in, budget);
      ts.labels.push_back({std::move(name), labelText(in, budget)});
    }
    const std::size_t samples = in.ConsumeIntegralInRange<std::size_t>(0, 3);
    for (std::size_t k = 0; k < samples; ++k) {
      const double value = std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
      ts.samples.push_back({value, in.ConsumeIntegral<std::int64_t>()});
    }
    parts[in.ConsumeIntegralInRange<std::size_t>(0, parts.size() - 1)].push_back(std::move(ts));
  }
  return parts;
}

std::string decodeBase64(const std::string& text) {
  FUZZ_CHECK(text.size() % 4 == 0);
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  FUZZ_CHECK(n >= 0 && static_cast<std::size_t>(n) == out.size());
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  out.resize(out.size() - padding);
  return out;
}

bool sameSeries(const TimeSeries& want, const halvern::testpb::TimeSeries& got) {
  if (got.exemplars_size() != 0 || got.histograms_size() != 0) return false;
  if (static_cast<std::size_t>(got.labels_size()) != want.labels.size()) return false;
  for (std::size_t i = 0; i < want.labels.size(); ++i) {
    const auto& label = got.labels(static_cast<int>(i));
    if (label.name() != want.labels[i].name || label.value() != want.labels[i].value) {
      return false;
    }
  }
  if (static_cast<std::size_t>(got.samples_size()) != want.samples.size()) return false;
  for (std::size_t i = 0; i < want.samples.size(); ++i) {
    const auto& sample = got.samples(static_cast<int>(i));
    if (!halvern::fuzz::sameBits(sample.value(), want.samples[i].value) ||
        sample.timestamp() != want.samples[i].timestamp) {
      return false;
    }
  }
  return true;
}

void checkRoundTrip(halvern::wire::EnvelopeEncoder& encoder,
                    const std::vector<MetricBatch>& parts) {
  std::vector<std::span<const TimeSeries>> spans(parts.begin(), parts.end());
  const std::span<const std::span<const TimeSeries>> all(spans);
  auto envelope = encoder.encode(all);
  FUZZ_CHECK(envelope.ok());

  const auto doc = nlohmann::json::parse(envelope->json, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(doc.is_object() && doc.size() == 5);
  FUZZ_CHECK(doc.value("type", "") == "metrics" && doc.value("method", "") == "POST" &&
             doc.value("path", "") == "api/v1/write");
  FUZZ_CHECK(doc["headers"] == (nlohmann::json{{"Content-Type", "application/x-protobuf"},
                                               {"X-Prometheus-Remote-Write-Version", "0.1.0"}}));
  FUZZ_CHECK(doc["body"].is_string());

  const std::string compressed = decodeBase64(doc["body"].get<std::string>());
  FUZZ_CHECK(compressed.size() == envelope->compressedSize);
  std::string protobuf;
  FUZZ_CHECK(snappy::Uncompress(compressed.data(), compressed.size(), &protobuf));
  FUZZ_CHECK(protobuf == encoder.lastProtobuf());
  FUZZ_CHECK(protobuf.size() == halvern::wire::writeRequestSize(all));

  halvern::testpb::WriteRequest request;
  FUZZ_CHECK(request.ParseFromString(protobuf));
  FUZZ_CHECK(request.metadata_size() == 0);
  int next = 0;
  for (const MetricBatch& part : parts) {
    for (const TimeSeries& ts : part) {
      FUZZ_CHECK(next < request.timeseries_size());
      FUZZ_CHECK(sameSeries(ts, request.timeseries(next++)));
    }
  }
  FUZZ_CHECK(next == request.timeseries_size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  halvern::wire::EnvelopeEncoder encoder;
  const std::vector<MetricBatch> first = buildParts(in);
  checkRoundTrip(encoder, first);
  const std::vector<MetricBatch> second = buildParts(in);
  checkRoundTrip(encoder, second);
  return 0;
}
