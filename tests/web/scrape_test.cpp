// What the endpoints answer: the rendering of the collectors' last batches, the readiness rule,
// and the whole path from a collection in a running agent to a scrape of it.
#include "web/scrape.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <set>

#include "agent/agent_manager.h"
#include "exposition/parser.h"
#include "support/capturing_sink.h"
#include "support/gateway/envelope_decoder.h"
#include "support/gateway/test_gateway.h"
#include "support/temp_dir.h"
#include "web/latest_batches.h"

namespace halvern::web {
namespace {

using namespace std::chrono_literals;

// Every sample carries the same fixed millisecond timestamp, which the rendered text must leave
// out.
TimeSeries series(std::vector<Label> labels, double value) {
  return TimeSeries{std::move(labels), {Sample{value, 1700000000000}}};
}

// The second "cpu" record replaces the first, so only mode="user" with value 3 appears; the _total
// name comes out typed counter and the other as gauge.
TEST(RenderMetrics, WritesEveryCollectorsLastBatchWithoutTimestamps) {
  LatestBatches latest;
  latest.record("cpu", {series({{"__name__", "cpu_seconds_total"}, {"mode", "idle"}}, 1)});
  latest.record("memory", {series({{"__name__", "memory_free_bytes"}}, 2)});
  latest.record("cpu", {series({{"__name__", "cpu_seconds_total"}, {"mode", "user"}}, 3)});
  const std::vector<std::string> keep = {"cpu"};
  Result<std::string> text = renderMetrics(latest.snapshot());
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            "# TYPE cpu_seconds_total counter\ncpu_seconds_total{mode=\"user\"} 3\n"
            "# TYPE memory_free_bytes gauge\nmemory_free_bytes 2\n");
  // keepOnly drops every collector not listed in keep, here "memory".
  latest.keepOnly(keep);
  EXPECT_EQ(latest.snapshot().size(), 1u);
  // A series with no __name__ label cannot be rendered, so the result is an error.
  EXPECT_FALSE(renderMetrics({series({{"job", "x"}}, 1)}));
}

TEST(Readiness, NamesTheFirstMissingCondition) {
  // Times are milliseconds and the interval is 30 s, so three intervals are 90'000 ms: a
  // confirmation exactly that old is ready, one a millisecond older is not. A zero last send is a
  // problem only in cache mode, and a missing collection is reported first.
  const std::int64_t now = 1'000'000'000;
  struct Case {
    ReadinessFacts facts;
    std::string problem;
  };
  for (const Case& c : std::vector<Case>{
           {{false, true, now, now, 30s}, "no collection completed yet"},
           {{true, false, 0, now, 30s}, ""},
           {{true, true, 0, now, 30s}, "cache mode: no send confirmed yet"},
           {{true, true, now - 90'000, now, 30s}, ""},
           {{true, true, now - 90'001, now, 30s},
            "cache mode: no send confirmed in the last 3 intervals"},
       }) {
    EXPECT_EQ(readinessProblem(c.facts), c.problem);
  }
}

// Matching ignores letter case, "*" counts, q=0 refuses gzip, and x-gzip is not taken as gzip.
TEST(AcceptsGzip, ReadsTheAcceptEncodingList) {
  EXPECT_TRUE(acceptsGzip("gzip"));
  EXPECT_TRUE(acceptsGzip("br, GZIP;q=0.5"));
  EXPECT_TRUE(acceptsGzip("*"));
  EXPECT_FALSE(acceptsGzip(""));
  EXPECT_FALSE(acceptsGzip("deflate, br"));
  EXPECT_FALSE(acceptsGzip("gzip;q=0.0"));
  EXPECT_FALSE(acceptsGzip("x-gzip"));
}

// A running agent: what the gateway received is also what a scrape shows, with the same names
// and labels (identity labels included).
TEST(AgentScrape, ServesTheLastForwardedBatches) {
  test::TempDir dir;
  test::TestGateway gw;
  test::TestLog log;
  dir.write(".uuid", "u-1");
  dir.write(".token", "t-1");
  dir.write(".machine_id", "m-1");
  std::filesystem::create_directories(dir.path() / "sys");
  AgentOptions options;
  options.procRoot = std::string(HALVERN_FIXTURES) + "/proc";
  options.sysRoot = dir.str() + "/sys";
  options.hostname = "host-a";
  options.sender.authRetryWait = 1ms;
  const std::string d = dir.str();
  dir.write("cfg.yaml", "varnholt:\n  url: " + gw.url() + "\n  timeout: 5s\n  user_uuid: " + d +
                            "/.uuid\n  agent_token: " + d + "/.token\n  machine_id: " + d +
                            "/.machine_id\nsend:\n  interval: 1h\n"
                            "web:\n  listen_address: 127.0.0.1:0\n");
  AgentManager manager(d + "/cfg.yaml", log.logger, "v1", options);
  ASSERT_FALSE(manager.start());
  // Two messages at the gateway mean collections have completed and been forwarded, so the web
  // endpoint has batches to serve.
  ASSERT_TRUE(gw.waitForMessages(2, 20s));
  const std::uint16_t port = manager.webPort();
  ASSERT_NE(port, 0);

  namespace beast = boost::beast;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/metrics", 11};
  req.set(beast::http::field::host, "localhost");
  beast::http::write(stream, req);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(stream, buffer, res);
  ASSERT_EQ(res.result_int(), 200u);
  auto scraped = exposition::parseExposition(res.body(), {});
  ASSERT_TRUE(scraped) << scraped.error().text();
  std::set<std::string> keys;
  for (const exposition::Series& s : scraped->series) keys.insert(exposition::seriesKey(s));

  std::size_t checked = 0;
  // Every gateway series, with __name__ split off as its name, must have a matching key in the
  // scrape; messages that fail to decode are skipped.
  for (std::size_t i = 0; i < gw.messages().size(); ++i) {
    auto env = test::decodeEnvelope(gw.messages().at(i).payload);
    if (!env.ok()) continue;
    for (const TimeSeries& ts : env->series) {
      exposition::Series s;
      for (const Label& l : ts.labels) {
        if (l.name == "__name__") {
          s.name = l.value;
        } else {
          s.labels.push_back(l);
        }
      }
      EXPECT_TRUE(keys.contains(exposition::seriesKey(s))) << exposition::seriesKey(s);
      // machine_id is the last label of each forwarded series.
      EXPECT_EQ(s.labels.back(), (Label{"machine_id", "m-1"}));
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);

  // Every collector has completed within its intervals: the agent is healthy.
  beast::http::request<beast::http::empty_body> health{beast::http::verb::get, "/healthz", 11};
  // The same connection and buffer are reused, since the buffer may already hold bytes read past
  // the first response.
  health.set(beast::http::field::host, "localhost");
  beast::http::write(stream, health);
  beast::http::response<beast::http::string_body> healthRes;
  beast::http::read(stream, buffer, healthRes);
  EXPECT_EQ(healthRes.result_int(), 200u) << healthRes.body();
  manager.stop();
}

}  // namespace
}  // namespace halvern::web
