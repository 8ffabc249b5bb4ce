// Building one series, the step every collector repeats for every value it reports.
#include <benchmark/benchmark.h>

#include <array>

#include "collector/series_builder.h"

namespace halvern::bench {
namespace {

void BM_CreateMetric(benchmark::State& state) {
  const SeriesBuilder builder("halvern_", "web-frontend-042.eu-central.example.internal");
  const std::array<LabelRef, 4> own{{{"device", "/dev/nvme0n1p1"},
                                     {"mountpoint", "/srv/volume0042"},
                                     {"fstype", "ext4"},
                                     {"device_error", ""}}};
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::span<const LabelRef> labels(own.data(), count);
  for (auto _ : state) {
    TimeSeries series = builder.createMetric("filesystem_avail_bytes", labels, 123456789.0);
    benchmark::DoNotOptimize(series.labels.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// 0 own labels (memory, system), 1 (disk), 2 (CPU, network), 4 (filesystem).
BENCHMARK(BM_CreateMetric)->Arg(0)->Arg(1)->Arg(2)->Arg(4);

}  // namespace
}  // namespace halvern::bench
