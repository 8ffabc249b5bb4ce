// The send path's encoding: protobuf WriteRequest -> Snappy block -> Base64 -> JSON envelope,
// next to Snappy alone on the very same serialised bytes, so that the encoder's own overhead
// shows as a ratio measured in one run on one machine.
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "wire/wire_format.h"

namespace halvern::bench {
namespace {

void setRates(benchmark::State& state, std::size_t series, std::size_t protoBytes) {
  const auto iterations = static_cast<std::int64_t>(state.iterations());
  state.SetItemsProcessed(iterations * static_cast<std::int64_t>(series));
  // Bytes are counted on the serialised WriteRequest in every variant, so bytes/s compare.
  state.SetBytesProcessed(iterations * static_cast<std::int64_t>(protoBytes));
}

// The whole envelope, with one long-lived encoder as the sender keeps it.
void BM_EncodeEnvelope(benchmark::State& state) {
  const MetricBatch batch = realisticBatch(static_cast<std::size_t>(state.range(0)));
  wire::EnvelopeEncoder encoder;
  std::size_t protoBytes = 0;
  std::size_t compressed = 0;
  std::size_t envelope = 0;
  for (auto _ : state) {
    auto encoded = encoder.encode(batch);
    if (!encoded) {
      state.SkipWithError(encoded.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(encoded->json.data());
    compressed = encoded->compressedSize;
    envelope = encoded->json.size();
  }
  protoBytes = encoder.lastProtobuf().size();
  setRates(state, batch.size(), protoBytes);
  state.counters["proto_B"] = static_cast<double>(protoBytes);
  state.counters["snappy_B"] = static_cast<double>(compressed);
  state.counters["envelope_B"] = static_cast<double>(envelope);
}

// The protobuf bytes the encoder writes for `batch`: what Snappy alone is measured on.
std::optional<std::string> serialisedWriteRequest(const MetricBatch& batch) {
  wire::EnvelopeEncoder encoder;
  if (!encoder.encode(batch)) return std::nullopt;
  return std::string(encoder.lastProtobuf());
}

// Snappy's own block compressor on the serialised bytes of the same batch, into a buffer that is
// sized once: the ceiling the encoder is measured against.
void BM_SnappyRawCompress(benchmark::State& state) {
  const MetricBatch batch = realisticBatch(static_cast<std::size_t>(state.range(0)));
  const std::optional<std::string> serialised = serialisedWriteRequest(batch);
  if (!serialised) {
    state.SkipWithError("encode failed");
    return;
  }
  const std::string& proto = *serialised;
  std::string out(snappy::MaxCompressedLength(proto.size()), '\0');
  for (auto _ : state) {
    std::size_t n = 0;
    snappy::RawCompress(proto.data(), proto.size(), out.data(), &n);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  setRates(state, batch.size(), proto.size());
}

// The protobuf stage alone (measure + write into a reused buffer), to place the encoder's cost.
void BM_SerialiseWriteRequest(benchmark::State& state) {
  const MetricBatch batch = realisticBatch(static_cast<std::size_t>(state.range(0)));
  const std::span<const TimeSeries> parts[] = {batch};
  std::string out;
  std::vector<std::uint64_t> sizes;
  for (auto _ : state) {
    out.clear();
    wire::appendWriteRequest(out, parts, sizes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  setRates(state, batch.size(), out.size());
}

double median(std::vector<double>& values) {
  if (values.empty()) return 0;
  auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

// Snappy alone and the whole encoder, one right after the other in every iteration, so both
// see the same load on a shared machine; the medians of the two times make the ratio robust
// against the preemptions that land on one of them. "encode_vs_snappy" is the encoder's
// throughput as a share of Snappy's (the time of Snappy alone / the time of the whole encode).
void BM_EncodeVsSnappyPaired(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const MetricBatch batch = realisticBatch(static_cast<std::size_t>(state.range(0)));
  const std::optional<std::string> serialised = serialisedWriteRequest(batch);
  if (!serialised) {
    state.SkipWithError("encode failed");
    return;
  }
  const std::string& proto = *serialised;
  std::string out(snappy::MaxCompressedLength(proto.size()), '\0');
  wire::EnvelopeEncoder encoder;
  (void)encoder.encode(batch);  // its buffers are sized before the first timed encode
  std::vector<double> snappyTimes;
  std::vector<double> encodeTimes;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::size_t n = 0;
    snappy::RawCompress(proto.data(), proto.size(), out.data(), &n);
    benchmark::DoNotOptimize(n);
    const auto t1 = Clock::now();
    auto encoded = encoder.encode(batch);
    benchmark::DoNotOptimize(encoded);
    const auto t2 = Clock::now();
    snappyTimes.push_back(std::chrono::duration<double>(t1 - t0).count());
    encodeTimes.push_back(std::chrono::duration<double>(t2 - t1).count());
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  const double snappy = median(snappyTimes);
  const double encode = median(encodeTimes);
  state.counters["snappy_us"] = snappy * 1e6;
  state.counters["encode_us"] = encode * 1e6;
  state.counters["encode_vs_snappy"] = encode > 0 ? snappy / encode : 0;
}

#define SERIES_COUNTS Arg(250)->Arg(2500)->Arg(25000)
BENCHMARK(BM_EncodeEnvelope)->SERIES_COUNTS;
BENCHMARK(BM_SnappyRawCompress)->SERIES_COUNTS;
BENCHMARK(BM_SerialiseWriteRequest)->SERIES_COUNTS;
BENCHMARK(BM_EncodeVsSnappyPaired)->SERIES_COUNTS->UseManualTime();
#undef SERIES_COUNTS

}  // namespace
}  // namespace halvern::bench
