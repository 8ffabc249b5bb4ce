// Runs the benchmarks and ends with the ratios the agent's performance goals are stated in:
// the envelope encoder against Snappy alone on the same bytes (paired in one benchmark, and from
// the two separate ones), and the cache's file rewrite in MB/s. Extra output (--benchmark_out)
// works as usual; the summary goes to the console only.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the benchmark; without, its one run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = run.run_name.str();
      if (!median && medians_.contains(name)) continue;
      if (median) medians_.insert(name);
      const auto paired = run.counters.find("encode_vs_snappy");
      if (paired != run.counters.end()) pairedRatios_[name] = paired->second.value;
      const auto items = run.counters.find("items_per_second");
      const auto bytes = run.counters.find("bytes_per_second");
      if (items != run.counters.end()) itemRates_[name] = items->second.value;
      if (bytes != run.counters.end()) byteRates_[name] = bytes->second.value;
    }
  }

  void printSummary() const {
    std::printf("\nSummary (same run, same machine)\n");
    for (const char* n : {"250", "2500", "25000"}) {
      const double encode = rate(itemRates_, std::string("BM_EncodeEnvelope/") + n);
      const double snappy = rate(itemRates_, std::string("BM_SnappyRawCompress/") + n);
      const double paired =
          rate(pairedRatios_, std::string("BM_EncodeVsSnappyPaired/") + n + "/manual_time");
      if (paired > 0) {
        std::printf("  encode vs snappy at %6s series, paired: %.2f (goal >= 0.33)\n", n, paired);
      }
      if (encode > 0 && snappy > 0) {
        std::printf("  encode vs snappy at %6s series, separate runs: %.2f\n", n, encode / snappy);
      }
    }
    for (const char* n : {"1000", "10000", "100000"}) {
      const double add =
          rate(byteRates_, std::string("BM_CacheAddWithDiskMirror/") + n + "/real_time");
      if (add > 0) {
        std::printf("  cache Add, file rewrite at %6s series: %.0f MB/s (goal >= 200)\n", n,
                    add / 1e6);
      }
    }
  }

 private:
  static double rate(const std::map<std::string, double>& rates, const std::string& name) {
    const auto it = rates.find(name);
    return it == rates.end() ? 0 : it->second;
  }

  std::set<std::string> medians_;
  std::map<std::string, double> pairedRatios_;
  std::map<std::string, double> itemRates_;
  std::map<std::string, double> byteRates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printSummary();
  benchmark::Shutdown();
  return 0;
}
