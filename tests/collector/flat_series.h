// A batch as "name{label=value,...}" -> value, labels in their order, for comparing whole
// batches with a table; every series must have the collectors' common shape.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/metric_types.h"

namespace halvern::test {

using FlatSeries = std::map<std::string, double>;

inline FlatSeries flatSeries(const MetricBatch& batch) {
  FlatSeries out;
  for (const TimeSeries& ts : batch) {
    EXPECT_GE(ts.labels.size(), 3u);
    EXPECT_EQ(ts.samples.size(), 1u);
    if (ts.labels.size() < 3 || ts.samples.size() != 1) continue;
    EXPECT_EQ(ts.labels[0].name, "__name__");
    EXPECT_EQ(ts.labels[ts.labels.size() - 2].name, "instance");
    EXPECT_EQ(ts.labels.back().name, "job");
    std::string key = ts.labels[0].value;
    if (ts.labels.size() > 3) {
      key += "{";
      for (std::size_t i = 1; i + 2 < ts.labels.size(); ++i) {
        if (i > 1) key += ",";
        key += ts.labels[i].name + "=" + ts.labels[i].value;
      }
      key += "}";
    }
    EXPECT_TRUE(out.emplace(key, ts.samples[0].value).second) << "repeated series " << key;
  }
  return out;
}

}  // namespace halvern::test
