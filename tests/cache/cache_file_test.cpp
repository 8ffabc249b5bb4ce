/*
 * Checks the text form of the cache file from three sides: how single numbers are printed, that
 * encoding a queue of cached batches into one string and streaming it through a callback in pieces
 * give the same bytes, and that reading a descriptor back hands each batch to a callback as it
 * completes. Errors are checked from the sink while writing and from the descriptor while reading,
 * and a read failure is kept apart from text that does not parse.
 */
#include "cache/cache_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace halvern {
namespace {

// The cases sit on both sides of where the exponent form starts: 1e-6 stays plain while 1e-7 gets
// an exponent, 1e20 stays plain while 1e21 gets one, and 9.999999999999999e20 shows that its
// digits are padded with zeros rather than switched to an exponent.
TEST(JsonNumber, ShortestTextWithExponentOnlyAtTheExtremes) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {
      {0.5, "0.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123456789, "123456789"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {-9.87654321e-7, "-9.87654321e-07"},
      {1e-7, "1e-07"},
      {2.5e-10, "2.5e-10"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.25e22, "-1.25e+22"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    appendJsonNumber(out, c.value);
    EXPECT_EQ(out, c.want);
    // Parsing the text back must give the very same double, so the shortest form is still exact:
    // 1/3 needs all sixteen digits, and denorm_min survives as 5e-324.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value);
  }
}

TEST(CacheJson, StreamsTheSameTextInPieces) {
  std::deque<CachedMetric> batches;
  for (int b = 0; b < 3; ++b) {
    MetricBatch batch;
    for (int i = 0; i < 20; ++i) {
      batch.push_back(TimeSeries{{{"__name__", "m" + std::to_string(i)}, {"b", std::to_string(b)}},
                                 {{i * 0.5, 1000 + i}}});
    }
    batches.push_back({std::make_shared<const MetricBatch>(std::move(batch)), {b, 0, 0}, b});
  }
  std::string whole;
  EncodeStats stats;
  ASSERT_TRUE(appendCacheJson(whole, batches, stats).ok());

  std::string buffer;
  std::string joined;
  std::vector<std::size_t> pieces;
  // The same buffer is reused for every piece; 200 is the size past which the buffered text is
  // handed to the callback.
  ASSERT_TRUE(streamCacheJson(batches, stats, buffer, 200, [&](std::string_view text) {
                pieces.push_back(text.size());
                joined.append(text);
                return Error{};
              }).ok());
  EXPECT_EQ(joined, whole);
  // More than ten pieces shows that the 200-byte threshold really split the text rather than
  // passing it on whole.
  EXPECT_GT(pieces.size(), 10u);
  for (std::size_t n : pieces) EXPECT_LT(n, 200u + 200u);  // a piece ends after one more series

  int calls = 0;
  // A sink error ends the stream at once: the first piece fails, no second call follows, and the
  // error's text comes back unchanged.
  const Error err = streamCacheJson(batches, stats, buffer, 200, [&](std::string_view) {
    ++calls;
    return Error::make("disk full");
  });
  EXPECT_EQ(err.text(), "disk full");
  EXPECT_EQ(calls, 1);
}

// The reader behind a restart: the file goes through in chunks, each batch is handed on whole as
// soon as it ends, and a failing read is told apart from a file that is not the file form.
TEST(CacheJson, ReadsADescriptorInChunksBatchByBatch) {
  std::deque<CachedMetric> batches;
  for (int b = 0; b < 40; ++b) {
    MetricBatch batch(100, TimeSeries{{{"__name__", "m"}, {"b", std::to_string(b)}}, {{1, 2}}});
    batches.push_back({std::make_shared<const MetricBatch>(std::move(batch)), {b, 0, 0}, 0});
  }
  std::string text;
  EncodeStats stats;
  // Forty batches of a hundred equal series give a file past 256 KiB.
  ASSERT_TRUE(appendCacheJson(text, batches, stats).ok());
  ASSERT_GT(text.size(), std::size_t{4} * 64 * 1024) << "must span several chunks";

  test::TempDir tmp;
  const std::string path = tmp.write("metrics_cache.json", text);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<CachedMetric> got;
  // Each decoded batch is passed by value as soon as its object closes; the test moves it into
  // got.
  const CacheFileError err =
      readCacheFile(fd, path, [&](CachedMetric cm) { got.push_back(std::move(cm)); });
  ::close(fd);
  EXPECT_FALSE(err.error) << err.error.text();
  ASSERT_EQ(got.size(), batches.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Contents and time stamp are compared batch by batch, in file order.
    EXPECT_EQ(*got[i].metrics, *batches[i].metrics);
    EXPECT_EQ(got[i].timestamp, batches[i].timestamp);
  }

  // Half a file: not the file form, read without fault.
  const std::string cut = tmp.write("cut.json", text.substr(0, text.size() / 2));
  const int cutFd = ::open(cut.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cutFd, 0);
  std::size_t seen = 0;
  // Cutting at half ends the text inside some batch: the batches before the cut still reach the
  // callback, and the outcome is a parse error with readFailed left false.
  const CacheFileError cutErr = readCacheFile(cutFd, cut, [&](CachedMetric) { ++seen; });
  ::close(cutFd);
  EXPECT_TRUE(cutErr.error);
  EXPECT_FALSE(cutErr.readFailed);
  EXPECT_GT(seen, 0u) << "batches are handed on before the end of the file";

  // A descriptor that cannot be read.
  const int dirFd = ::open(tmp.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Opening a directory succeeds, but read() on it fails with EISDIR, so this path exercises
  // readFailed and the "read <path>: <reason>" message form.
  ASSERT_GE(dirFd, 0);
  const CacheFileError readErr = readCacheFile(dirFd, tmp.str(), [](CachedMetric) {});
  ::close(dirFd);
  EXPECT_TRUE(readErr.readFailed);
  EXPECT_EQ(readErr.error.text(), "read " + tmp.str() + ": is a directory");
}

}  // namespace
}  // namespace halvern
