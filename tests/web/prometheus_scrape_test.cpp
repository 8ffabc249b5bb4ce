// A real Prometheus server (Debian's package) scrapes the endpoint over TLS with basic
// authentication; the test waits until Prometheus reports the target up.
#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <thread>

#include "support/capturing_sink.h"
#include "support/gateway/self_signed_cert.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "web/web_server.h"

namespace halvern::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The test skips itself when this binary is absent.
constexpr const char* kPrometheus = "/usr/bin/prometheus";

// The body of GET `target` on a loopback port; empty when nothing answers (yet).
std::string httpGet(int port, const std::string& target) {
  // Each call opens a fresh io_context and connection; any connect, write or read error gives an
  // empty body, so the caller simply polls again.
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)},
                 ec);
  if (ec) return {};
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  return ec ? std::string{} : res.body();
}

TEST(PrometheusScrape, ScrapesOverTlsWithBasicAuth) {
  if (!std::filesystem::exists(kPrometheus)) GTEST_SKIP() << "prometheus is not installed";
  test::TempDir dir;
  test::TestLog log;
  const test::SelfSignedCert cert = test::makeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Only the hash of "s3cret" goes into the server's user table, while Prometheus is handed the
  // plain password in its config.
  ASSERT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  const char* hash = crypt_r("s3cret", setting, &data);
  ASSERT_NE(hash, nullptr);

  EventLoop loop;
  std::atomic<int> scrapes{0};
  WebServerOptions options;
  // Port 0 lets the system choose a free port, which is read back after start.
  options.listenAddress = "127.0.0.1:0";
  options.basicAuthUsers = {{"prometheus", hash}};
  options.certFile = dir.write("web.crt", cert.certPem);
  options.keyFile = dir.write("web.key", cert.keyPem);
  WebContent content;
  content.metrics = [&]() -> Result<std::string> {
    ++scrapes;
    return std::string("# TYPE halvern_test_up gauge\nhalvern_test_up 1\n");
  };
  content.healthy = [] { return true; };
  content.notReady = [] { return std::string(); };
  auto server = WebServer::create(loop, options, content, log.logger);
  ASSERT_TRUE(server) << server.error().text();
  // Both calls run on the loop's thread; start returns a falsy value on success.
  ASSERT_FALSE(loop.call([&] { return (*server)->start(); }));
  const int port = loop.call([&] { return (*server)->port(); });

  const int promPort = test::freeLoopbackPort();
  // ca_file is the server's own self-signed certificate, and server_name localhost matches the
  // name it was made for.
  const std::string promConfig =
      dir.write("prometheus.yml",
                "global: {scrape_interval: 1s, scrape_timeout: 1s}\n"
                "scrape_configs:\n"
                "  - job_name: halvern\n"
                "    scheme: https\n"
                "    tls_config: {ca_file: " +
                    options.certFile +
                    ", server_name: localhost}\n"
                    "    basic_auth: {username: prometheus, password: s3cret}\n"
                    "    static_configs: [{targets: ['127.0.0.1:" +
                    std::to_string(port) + "']}]\n");
  std::filesystem::create_directories(dir.path() / "data");
  test::ChildProcess prometheus(
      {kPrometheus, "--config.file=" + promConfig, "--storage.tsdb.path=" + dir.str() + "/data",
       "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
      dir.str(), dir.str());

  std::string targets;
  // The targets API is polled for up to 90 seconds; each wait doubles as the 200 ms pause between
  // polls and ends the loop once it returns true.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (targets.find("\"health\":\"up\"") == std::string::npos &&
         std::chrono::steady_clock::now() < until &&
         !prometheus.wait(std::chrono::milliseconds(200))) {
    targets = httpGet(promPort, "/api/v1/targets");
  }
  EXPECT_NE(targets.find("\"health\":\"up\""), std::string::npos) << targets << "\n"
                                                                  << prometheus.stderrText();
  // A positive count shows the metrics callback was reached through TLS and authentication, not
  // merely that Prometheus started.
  EXPECT_GT(scrapes.load(), 0);
  // The server is stopped and released on the loop's thread.
  loop.call([&] {
    (*server)->stop();
    server->reset();
  });
}

}  // namespace
}  // namespace halvern::web
