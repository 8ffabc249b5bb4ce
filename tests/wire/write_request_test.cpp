/*
 * Checks the hand-written remote-write encoder against libprotobuf. Each batch must encode to the
 * same bytes that libprotobuf produces for it, and writeRequestSize must predict the length
 * exactly. The bytes must also parse back to the same series, with values compared bit for bit.
 * One test pins the exact bytes for an all-zero sample. Another shows that several parts are
 * concatenated in order into one request, and that appending keeps whatever the output string
 * already held.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "remote_write.pb.h"
#include "wire/wire_format.h"

namespace halvern::wire {
namespace {

using Parts = std::vector<std::span<const TimeSeries>>;

// Starting from an empty string makes the result the request bytes alone, so it can be compared
// directly with the reference encoding.
std::string encodeParts(const Parts& parts) {
  std::string out;
  appendWriteRequest(out, parts);
  return out;
}

// The same batch built and serialised by libprotobuf.
std::string referenceEncoding(const Parts& parts) {
  // Flattens every part, in order, into one WriteRequest, so a batch split across parts must
  // encode exactly like the same series given in a single part.
  testpb::WriteRequest request;
  for (const auto& part : parts) {
    for (const TimeSeries& series : part) {
      auto* ts = request.add_timeseries();
      for (const Label& label : series.labels) {
        auto* l = ts->add_labels();
        l->set_name(label.name);
        l->set_value(label.value);
      }
      for (const Sample& sample : series.samples) {
        auto* s = ts->add_samples();
        s->set_value(sample.value);
        s->set_timestamp(sample.timestamp);
      }
    }
  }
  return request.SerializeAsString();
}

// Decodes with libprotobuf and compares with the batch: order, text and the exact bits of every
// value (NaN compares unequal to itself, so values are compared as bits).
void expectDecodesTo(const std::string& bytes, const std::vector<TimeSeries>& want) {
  testpb::WriteRequest got;
  // ASSERT_* in a void helper returns from the helper only; the calling test goes on, but the
  // failure is still recorded.
  ASSERT_TRUE(got.ParseFromString(bytes));
  ASSERT_EQ(got.timeseries_size(), static_cast<int>(want.size()));
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("series " + std::to_string(i));
    const auto& ts = got.timeseries(static_cast<int>(i));
    // The encoder only writes labels and samples, so any exemplar, histogram or metadata entry in
    // the parsed message would mean stray bytes were misread as those fields.
    EXPECT_EQ(ts.exemplars_size(), 0);
    EXPECT_EQ(ts.histograms_size(), 0);
    ASSERT_EQ(ts.labels_size(), static_cast<int>(want[i].labels.size()));
    for (std::size_t j = 0; j < want[i].labels.size(); ++j) {
      EXPECT_EQ(ts.labels(static_cast<int>(j)).name(), want[i].labels[j].name);
      EXPECT_EQ(ts.labels(static_cast<int>(j)).value(), want[i].labels[j].value);
    }
    ASSERT_EQ(ts.samples_size(), static_cast<int>(want[i].samples.size()));
    for (std::size_t j = 0; j < want[i].samples.size(); ++j) {
      const auto& s = ts.samples(static_cast<int>(j));
      // Comparing the raw bits is what lets the cases tell -0.0 from 0.0, and a negative NaN from
      // a positive one.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(s.value()),
                std::bit_cast<std::uint64_t>(want[i].samples[j].value));
      EXPECT_EQ(s.timestamp(), want[i].samples[j].timestamp);
    }
  }
  EXPECT_EQ(got.metadata_size(), 0);
}

// Builds a series shaped like one the agent sends: seven labels with __name__ first, job taken
// from kJobName, and a single sample.
TimeSeries agentSeries(std::string name, double value, std::int64_t ts) {
  return TimeSeries{{{"__name__", std::move(name)},
                     {"cpu", "cpu0"},
                     {"mode", "user"},
                     {"instance", "host-1"},
                     {"job", kJobName},
                     {"user_uuid", "0b6f1c9e-2d4f-4f43-9a57-1f1c0a7e9d21"},
                     {"machine_id", "4c4c4544-0042-3510-8052-b4c04f4e3332"}},
                    {{value, ts}}};
}

TEST(WriteRequest, MatchesLibprotobufAndDecodesToTheBatch) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::vector<TimeSeries> batch;
  };
  // Each case aims at one encoding edge. For lengths, 127 and 128 straddle the one-to-two-byte
  // varint boundary, and 16383 and 16384 the two-to-three-byte one. The value of 3 << 20 is
  // 3145728 bytes, which lies between 2^21 and 2^28 and so needs a four-byte length prefix.
  const std::vector<Case> cases = {
      {"agent series with identity labels last",
       {agentSeries("halvern_cpu_seconds_total", 1234.5, 1700000000123),
        agentSeries("halvern_load1", 0.25, 1700000000124)}},
      {"zero value and zero timestamp are left out",
       {TimeSeries{{{"__name__", "z"}}, {{0.0, 0}}}, TimeSeries{{{"__name__", "z"}}, {{0.0, 5}}},
        TimeSeries{{{"__name__", "z"}}, {{3.0, 0}}}}},
      {"NaN, infinities and negative zero are carried unchanged",
       {TimeSeries{{{"__name__", "nan"}}, {{nan, 1}}},
        TimeSeries{{{"__name__", "neg-nan"}}, {{-nan, 1}}},
        TimeSeries{{{"__name__", "inf"}}, {{inf, 2}, {-inf, 3}}},
        TimeSeries{{{"__name__", "negzero"}}, {{-0.0, 4}}},
        TimeSeries{{{"__name__", "tiny"}}, {{std::numeric_limits<double>::denorm_min(), 5}}}}},
      {"negative and extreme timestamps",
       {TimeSeries{{{"a", "b"}},
                   {{1, -1},
                    {1, std::numeric_limits<std::int64_t>::min()},
                    {1, std::numeric_limits<std::int64_t>::max()}}}}},
      {"empty label name or value, empty series, series without samples",
       {TimeSeries{{{"", "only-value"}, {"only-name", ""}, {"", ""}}, {{1, 1}}}, TimeSeries{},
        TimeSeries{{{"a", "b"}}, {}}, TimeSeries{{}, {{7, 7}}}}},
      {"lengths across varint boundaries",
       {TimeSeries{{{std::string(127, 'n'), std::string(128, 'v')},
                    {std::string(16383, 'x'), std::string(16384, 'y')},
                    {"big", std::string(3 << 20, 'z')}},
                   {{42, 1700000000000}}}}},
      {"unsorted labels keep their order, equal series are not merged",
       {TimeSeries{{{"z", "1"}, {"a", "2"}, {"z", "3"}}, {{1, 1}}},
        TimeSeries{{{"z", "1"}, {"a", "2"}, {"z", "3"}}, {{1, 1}}}}},
  };
  // Each case is encoded once as a single part, and three independent checks are run on the same
  // bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parts parts = {c.batch};
    const std::string bytes = encodeParts(parts);
    EXPECT_EQ(bytes, referenceEncoding(parts));
    // writeRequestSize must agree byte for byte, or a caller that reserves the buffer from it
    // would size it wrongly.
    EXPECT_EQ(writeRequestSize(parts), bytes.size());
    expectDecodesTo(bytes, c.batch);
  }
}

TEST(WriteRequest, ZeroValueAndTimestampReadBackAsZero) {
  const std::vector<TimeSeries> batch = {TimeSeries{{{"__name__", "z"}}, {{0.0, 0}}}};
  // A one-element Parts holding the whole batch.
  const std::string bytes = encodeParts({batch});
  // Series (tag, length 17): label (tag, length 13: name, value) and an empty sample (tag, 0).
  const std::string want("\x0a\x11\x0a\x0d\x0a\x08__name__\x12\x01z\x12\x00", 19);
  EXPECT_EQ(bytes, want);
  testpb::WriteRequest got;
  ASSERT_TRUE(got.ParseFromString(bytes));
  ASSERT_EQ(got.timeseries(0).samples_size(), 1);
  // The value and timestamp fields are absent from the bytes, so the parser's defaults are what
  // the test expects to read back as zero.
  EXPECT_EQ(got.timeseries(0).samples(0).value(), 0.0);
  EXPECT_EQ(got.timeseries(0).samples(0).timestamp(), 0);
}

TEST(WriteRequest, PartsBecomeOneRequestInOrderAndAppendKeepsThePrefix) {
  const std::vector<TimeSeries> first = {agentSeries("a", 1, 10), agentSeries("b", 2, 20)};
  const std::vector<TimeSeries> empty;
  const std::vector<TimeSeries> second = {agentSeries("c", 3, 30)};
  const Parts parts = {first, empty, second};

  std::string out = "prefix";
  std::vector<std::uint64_t> scratch = {99, 98, 97, 96, 95};  // stale content must not leak
  // This is the overload that takes a caller-owned scratch vector. It is pre-filled with non-zero
  // numbers, so any reuse of old entries would show up as different bytes.
  appendWriteRequest(out, parts, scratch);
  // Appending must leave the six bytes of existing content untouched, so the request starts at
  // offset 6.
  ASSERT_EQ(out.substr(0, 6), "prefix");
  const std::string bytes = out.substr(6);
  EXPECT_EQ(bytes, referenceEncoding(parts));
  // The empty middle part adds nothing; series keep part order, then order within each part.
  expectDecodesTo(bytes, {first[0], first[1], second[0]});

  // With no parts there are no series, and the request encodes to zero bytes.
  EXPECT_EQ(encodeParts({}), "");
}

}  // namespace
}  // namespace halvern::wire
