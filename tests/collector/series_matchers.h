// Small helpers for reading collector batches in tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collector/periodic_collector.h"
#include "common/metric_types.h"
#include "support/capturing_sink.h"
#include "support/wait_queue.h"

namespace halvern::test {

inline std::string fixtureRoot(const std::string& tree = "proc") {
  return std::string(HALVERN_FIXTURES) + "/" + tree;
}

// 1000.9 s after the epoch.
inline std::chrono::system_clock::time_point fixedWallTime() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1000900));
}
inline constexpr std::int64_t kFixedMillis = 1000900;

// The scheduler collectors run on in tests; it lives until the test program ends.
inline EventLoop& testLoop() {
  static EventLoop* const loop = new EventLoop();
  return *loop;
}

inline CollectorEnv testEnv(TestLog& log, std::string procRoot = fixtureRoot(),
                            std::string sysRoot = fixtureRoot("sys")) {
  CollectorEnv env;
  env.loop = &testLoop();
  env.logger = &log.logger;
  env.hostname = "testhost";
  env.procRoot = std::move(procRoot);
  env.sysRoot = std::move(sysRoot);
  env.clock = fixedWallTime;
  return env;
}

// Where a collector under test hands its batches: a queue that refuses batches beyond its
// capacity, as the sender's queue for a collector does. Declare it before the collector, so that
// it outlives every hand-off.
class QueueSink final : public BatchSink, public WaitQueue<MetricBatch> {
 public:
  explicit QueueSink(std::size_t capacity = 100) : WaitQueue<MetricBatch>(capacity) {}
  bool offer(MetricBatch& batch) override { return tryPush(batch); }
};

inline std::optional<std::string> label(const TimeSeries& ts, const std::string& name) {
  for (const auto& l : ts.labels) {
    if (l.name == name) return l.value;
  }
  return std::nullopt;
}

inline std::string metricName(const TimeSeries& ts) { return label(ts, "__name__").value_or(""); }

inline std::vector<std::string> metricNames(const MetricBatch& batch) {
  std::vector<std::string> out;
  for (const auto& ts : batch) out.push_back(metricName(ts));
  return out;
}

// The series with this name whose labels include every given (name, value) pair.
inline const TimeSeries* findSeries(const MetricBatch& batch, const std::string& name,
                                    const std::vector<Label>& labels = {}) {
  for (const auto& ts : batch) {
    if (metricName(ts) != name) continue;
    bool all = std::all_of(labels.begin(), labels.end(),
                           [&](const Label& l) { return label(ts, l.name) == l.value; });
    if (all) return &ts;
  }
  return nullptr;
}

// __name__ first, then exactly `own` in any order, then instance and job; one sample.
inline void expectShape(const TimeSeries& ts, const std::set<std::string>& own,
                        const std::string& instance = "testhost") {
  ASSERT_EQ(ts.labels.size(), own.size() + 3);
  EXPECT_EQ(ts.labels.front().name, "__name__");
  std::set<std::string> middle;
  for (std::size_t i = 1; i + 2 < ts.labels.size(); ++i) middle.insert(ts.labels[i].name);
  EXPECT_EQ(middle, own);
  EXPECT_EQ(ts.labels[ts.labels.size() - 2], (Label{"instance", instance}));
  EXPECT_EQ(ts.labels.back(), (Label{"job", "halvern-metric-agent"}));
  EXPECT_EQ(ts.samples.size(), 1u);
}

inline double value(const TimeSeries* ts) {
  EXPECT_NE(ts, nullptr);
  return ts != nullptr && !ts->samples.empty() ? ts->samples[0].value : -1;
}

}  // namespace halvern::test
