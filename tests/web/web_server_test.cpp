/*
 * Drives the HTTP endpoint server end to end over real loopback sockets. Each fixture test builds
 * a WebServer on an EventLoop with canned content callbacks, starts it on a free port, and talks
 * to it with blocking Boost.Beast clients on a separate io_context. Raw request text comes from
 * request(), goes out through roundTrip(), and comes back as a Reply; status 0 marks a connection
 * that closed or failed without an answer. The fixture's scrapes, healthy and notReady fields are
 * what the server's callbacks read, so tests steer health and readiness by writing them after
 * start(). Bcrypt hashes, Basic credentials and gunzip are built by helpers here rather than by
 * the server's own code.
 */
#include "web/web_server.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exposition/parser.h"
#include "support/capturing_sink.h"
#include "support/gateway/self_signed_cert.h"
#include "support/temp_dir.h"
#include "web/scrape.h"

namespace halvern::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Hashes a password with a fresh bcrypt salt at cost 4, the lowest bcrypt accepts, which keeps the
// auth test fast; a failed call only adds a test failure.
std::string bcryptHash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  // crypt_r expects its work area to start zeroed, hence the value-initialised crypt_data.
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), setting, &data);
  EXPECT_NE(hash, nullptr);
  return hash;
}

// Builds an Authorization value by Base64-encoding "user:password" by hand, three input bytes to
// four output characters. For a 4-byte input such as user "u" and password "pw", the second pass
// sees only 'w': it sits in the top byte of n, yields two characters, and the two missing bytes
// become '='.
std::string basic(const std::string& user, const std::string& password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // n packs up to three bytes big-endian into 24 bits; each of the four output characters takes
    // 6 of them, starting at bit 18.
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return "Basic " + out;
}

// Inflates a gzip body in one call: windowBits 15 + 16 makes zlib expect a gzip header and
// trailer. The output buffer is fixed at 1 MiB, so a larger body does not reach Z_STREAM_END and
// fails the expectation.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // total_out is the count actually written; trimming to it drops the unused zero bytes of the
  // buffer.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// One HTTP answer as the client saw it; res is the whole parsed response so tests can read headers
// such as Allow or WWW-Authenticate, and body copies its body.
struct Reply {
  int status = 0;  // 0: the connection ended without an answer
  std::string body;
  http::response<http::string_body> res;
};

// Sends `raw` (a whole request) and reads one answer.
template <typename Stream>
Reply roundTrip(Stream& stream, const std::string& raw) {
  Reply reply;
  beast::error_code ec;
  asio::write(stream, asio::buffer(raw), ec);
  // A failed write or read leaves status at 0, which tests use to assert that the server closed or
  // refused the connection.
  if (ec) return reply;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer to HEAD carries the GET answer's Content-Length but no body; skip tells the parser
  // not to wait for those bytes. Otherwise the read would block or fail. rfind at position 0 acts
  // as a prefix test.
  parser.skip(raw.rfind("HEAD ", 0) == 0);
  http::read(stream, buffer, parser, ec);
  if (ec) return reply;
  reply.res = parser.release();
  reply.status = static_cast<int>(reply.res.result_int());
  reply.body = reply.res.body();
  return reply;
}

// Builds a complete request head with the Host header HTTP/1.1 requires, each extra header on its
// own line and the closing blank line; callers append any body after it.
std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers = {}) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const std::string& h : headers) raw += h + "\r\n";
  return raw + "\r\n";
}

// Owns one server per test plus the state its callbacks read. The server exists only after a test
// calls start(), so tests can set WebServerOptions first.
class WebServerTest : public ::testing::Test {
 protected:
  void start(WebServerOptions options = {}) {
    // Port 0 asks the OS for a free port; the real one is read back from the server after start.
    if (options.listenAddress.empty()) options.listenAddress = "127.0.0.1:0";
    WebContent content;
    // Each scrape counts itself and returns the fixed 5-byte text that the HEAD and keep-alive
    // tests rely on.
    content.metrics = [this]() -> Result<std::string> {
      ++scrapes;
      return std::string("up 1\n");
    };
    content.healthy = [this] { return healthy.load(); };
    // A non-empty notReady string makes /readyz answer 503 with that text as its body, as the
    // readiness test shows.
    content.notReady = [this] { return notReady; };
    // If create refuses the options, ASSERT_TRUE returns from start with the error text and server
    // stays null.
    auto built = WebServer::create(loop, std::move(options), std::move(content), log.logger);
    ASSERT_TRUE(built) << built.error().text();
    server = std::move(*built);
    // start and port run through loop.call on the loop the server was built on, and their results
    // come back to the test thread.
    Error err = loop.call([&] { return server->start(); });
    ASSERT_FALSE(err) << err.text();
    port = loop.call([&] { return server->port(); });
  }
  // Stops and destroys the server inside loop.call, on its own loop; when start failed there is no
  // server and nothing is done.
  void TearDown() override {
    if (server) {
      loop.call([&] {
        server->stop();
        server.reset();
      });
    }
  }

  // Clients use their own io_context with blocking calls, so they never run on the server's loop.
  tcp::socket connect() {
    tcp::socket socket(client);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return socket;
  }
  // Each call opens a new connection, so no keep-alive state carries over between calls.
  Reply get(const std::string& raw) {
    tcp::socket socket = connect();
    return roundTrip(socket, raw);
  }

  test::TestLog log;
  EventLoop loop;
  asio::io_context client;
  std::unique_ptr<WebServer> server;
  std::uint16_t port = 0;
  // Atomic because the server answers while the test thread blocks on its socket, so the callbacks
  // that bump or read these run on another thread.
  std::atomic<int> scrapes{0};
  std::atomic<bool> healthy{true};
  std::string notReady;
};

// Hosts are limited to literal addresses and localhost, which maps to 127.0.0.1. An empty host
// stays empty and IPv6 needs brackets. A missing or non-numeric port is refused, and so is one
// above 65535.
TEST(ListenAddress, ParsesHostAndPortAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    std::uint16_t port;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:9100", true, "127.0.0.1", 9100},
           {":9100", true, "", 9100},
           {"[::1]:9100", true, "::1", 9100},
           {"localhost:0", true, "127.0.0.1", 0},
           {"127.0.0.1", false, "", 0},
           {"127.0.0.1:65536", false, "", 0},
           {"127.0.0.1:9x", false, "", 0},
           {"example.org:9100", false, "", 0},
           {"::1:9100", false, "", 0},
           {"[::1]9100", false, "", 0},
       }) {
    Result<ListenAddress> got = parseListenAddress(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    // Refused inputs have no host or port to compare.
    if (!c.ok) continue;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

TEST_F(WebServerTest, AnswersKnownPathsAndRefusesEverythingElse) {
  start();
  struct Case {
    std::string raw;
    int status;
  };
  // A 9 KiB header value is enough to draw 431 from the server's default options.
  const std::string big(9 * 1024, 'a');
  // Only GET and HEAD on /metrics, /healthz and /readyz succeed, and a query string does not
  // change the path. Other methods get 405 even with an empty body. Any body gets 413, whether
  // sized by Content-Length or chunked with only the final zero-length chunk.
  for (const Case& c : std::vector<Case>{
           {request("GET", "/metrics"), 200},
           {request("GET", "/metrics?x=1"), 200},
           {request("HEAD", "/metrics"), 200},
           {request("GET", "/healthz"), 200},
           {request("GET", "/readyz"), 200},
           {request("GET", "/"), 404},
           {request("GET", "/metricsx"), 404},
           {request("POST", "/metrics", {"Content-Length: 0"}), 405},
           {request("DELETE", "/healthz"), 405},
           {request("GET", "/metrics", {"X-Big: " + big}), 431},
           {request("GET", "/metrics", {"Content-Length: 5"}) + "hello", 413},
           {request("GET", "/metrics", {"Transfer-Encoding: chunked"}) + "0\r\n\r\n", 413},
       }) {
    // Each case uses a fresh connection, so an error answer that closes the socket cannot affect
    // the next case.
    const Reply reply = get(c.raw);
    EXPECT_EQ(reply.status, c.status) << c.raw.substr(0, 60);
    // Every 405 must name the allowed methods in the Allow header.
    if (c.status == 405) {
      EXPECT_EQ(reply.res[http::field::allow], "GET, HEAD");
    }
  }
  // HEAD tells the length of the GET answer and sends no body.
  const Reply head = get(request("HEAD", "/metrics"));
  // 5 is the length of "up 1\n"; the empty body also confirms roundTrip's parser skip.
  EXPECT_EQ(head.res[http::field::content_length], "5");
  EXPECT_EQ(head.body, "");
}

TEST_F(WebServerTest, ServesSeveralRequestsOnOneConnection) {
  start();
  // One socket carries all three requests, so each answer must leave the connection open for the
  // next.
  tcp::socket socket = connect();
  for (int i = 0; i < 3; ++i) {
    const Reply reply = roundTrip(socket, request("GET", "/metrics"));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "up 1\n");
  }
  // Three scrapes show that each request called the metrics callback anew rather than reusing an
  // earlier answer.
  EXPECT_EQ(scrapes.load(), 3);
}

TEST_F(WebServerTest, GzipsWhenAskedAndOnlyThen) {
  start();
  // gzip is accepted at q=0.8 even though deflate comes first; the body must inflate back to the
  // plain text.
  const Reply packed = get(request("GET", "/metrics", {"Accept-Encoding: deflate, gzip;q=0.8"}));
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.res[http::field::content_encoding], "gzip");
  EXPECT_EQ(gunzip(packed.body), "up 1\n");
  // q=0 refuses gzip, so the answer is sent uncompressed with no Content-Encoding header.
  const Reply refused = get(request("GET", "/metrics", {"Accept-Encoding: gzip;q=0"}));
  EXPECT_EQ(refused.res[http::field::content_encoding], "");
  EXPECT_EQ(refused.body, "up 1\n");
}

TEST_F(WebServerTest, HealthAndReadinessFollowTheirSources) {
  start();
  healthy = false;
  // A non-empty reason marks the server not ready; /readyz returns that reason as its body with a
  // trailing newline.
  notReady = "cache mode: no send confirmed in the last 3 intervals";
  const Reply health = get(request("GET", "/healthz"));
  EXPECT_EQ(health.status, 503);
  const Reply ready = get(request("GET", "/readyz"));
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "cache mode: no send confirmed in the last 3 intervals\n");
  // Health is read on every request, so flipping it back is seen at once.
  healthy = true;
  EXPECT_EQ(get(request("GET", "/healthz")).status, 200);
}

TEST_F(WebServerTest, ClosesConnectionsBeyondTheCapAtOnce) {
  WebServerOptions options;
  // With the cap at 3, the three connections held below fill it.
  options.maxConnections = 3;
  start(options);
  std::vector<tcp::socket> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect());
  // The server takes connections in order: the fourth finds the cap reached and is closed
  // without an answer, while the held ones are still served.
  EXPECT_EQ(get(request("GET", "/metrics")).status, 0);
  // A held connection still gets a full answer after the fourth was dropped.
  EXPECT_EQ(roundTrip(held[0], request("GET", "/metrics")).status, 200);
  // Destroying the sockets closes all three connections.
  held.clear();
  // Once the held ones are gone, a new connection is served again (the server notices the
  // closes asynchronously).
  int status = 0;
  // Retries for up to 10 seconds until a request is served; each attempt before the server notices
  // the closes is itself dropped and yields 0.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       status != 200 && std::chrono::steady_clock::now() < until;) {
    status = get(request("GET", "/metrics")).status;
  }
  EXPECT_EQ(status, 200);
}

TEST_F(WebServerTest, DropsAClientThatDoesNotFinishItsHeader) {
  WebServerOptions options;
  // A 100 ms header timeout keeps the test short.
  options.headerTimeout = std::chrono::milliseconds(100);
  start(options);
  tcp::socket socket = connect();
  // The header lacks its closing blank line, so the server is left waiting for more.
  asio::write(socket, asio::buffer(std::string("GET /metrics HTTP/1.1\r\nHost: x\r\n")));
  // The server closes the connection: the read ends with an error instead of waiting forever.
  char byte = 0;
  beast::error_code ec;
  // A blocking one-byte read returns only when data arrives or the connection ends; no answer is
  // expected, only the error from the server's close.
  socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
}

TEST_F(WebServerTest, BasicAuthAdmitsOnlyTheRightPassword) {
  WebServerOptions options;
  // Two users with separate hashes, so a valid password under the wrong user name must be refused.
  options.basicAuthUsers = {{"prometheus", bcryptHash("s3cret")}, {"other", bcryptHash("x")}};
  start(options);
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  // Refused forms include a missing header, a wrong password, an unknown user, another user's
  // password, a non-Basic scheme and text that is not Base64.
  for (const Case& c : std::vector<Case>{
           {{}, 401},
           {{"Authorization: " + basic("prometheus", "wrong")}, 401},
           {{"Authorization: " + basic("nobody", "s3cret")}, 401},
           {{"Authorization: " + basic("other", "s3cret")}, 401},
           {{"Authorization: Bearer abc"}, 401},
           {{"Authorization: Basic !!!!"}, 401},
           {{"Authorization: " + basic("prometheus", "s3cret")}, 200},
           // Verified once, remembered: the same password again, then a wrong one again.
           {{"Authorization: " + basic("prometheus", "s3cret")}, 200},
           {{"Authorization: " + basic("prometheus", "s3cret2")}, 401},
       }) {
    const Reply reply = get(request("GET", "/metrics", c.headers));
    EXPECT_EQ(reply.status, c.status) << (c.headers.empty() ? "" : c.headers[0]);
    if (c.status == 401) {
      // Every 401 must carry the Basic challenge with this realm.
      EXPECT_EQ(reply.res[http::field::www_authenticate], "Basic realm=\"halvern-metric-agent\"");
    }
  }
}

TEST_F(WebServerTest, ServesOverTlsAndRequiresClientCertificatesWhenConfigured) {
  test::TempDir dir;
  const test::SelfSignedCert serverCert = test::makeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  const test::SelfSignedCert clientCert = test::makeSelfSignedCert({"client"}, {});
  WebServerOptions options;
  options.certFile = dir.write("server.crt", serverCert.certPem);
  options.keyFile = dir.write("server.key", serverCert.keyPem);
  // The client certificate is self-signed, so it serves as its own CA for the server's check of
  // client certificates.
  options.clientCaFile = dir.write("client-ca.crt", clientCert.certPem);
  start(options);

  // Builds a fresh TLS client context per call; a failed handshake returns an empty Reply. Status
  // 0 therefore covers both a refused handshake and a connection closed before the answer.
  auto tlsGet = [&](bool withClientCert) -> Reply {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(serverCert.certPem));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    if (withClientCert) {
      ctx.use_certificate(asio::buffer(clientCert.certPem), asio::ssl::context::pem);
      ctx.use_private_key(asio::buffer(clientCert.keyPem), asio::ssl::context::pem);
    }
    asio::ssl::stream<tcp::socket> stream(connect(), ctx);
    beast::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return Reply{};
    return roundTrip(stream, request("GET", "/metrics"));
  };
  const Reply good = tlsGet(true);
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "up 1\n");
  // Without a client certificate no answer arrives, whether the handshake or the first read fails.
  EXPECT_EQ(tlsGet(false).status, 0);
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_EQ(get(request("GET", "/metrics")).status, 0);
}

TEST(WebServerCreate, RefusesUnusableTlsFiles) {
  test::TestLog log;
  EventLoop loop;
  test::TempDir dir;
  WebServerOptions options;
  options.listenAddress = "127.0.0.1:0";
  // Neither file holds PEM data, so create must fail.
  options.certFile = dir.write("bad.crt", "not a certificate");
  options.keyFile = dir.write("bad.key", "not a key");
  EXPECT_FALSE(WebServer::create(loop, options, {}, log.logger));
  // With the key path cleared, a certificate without a key is refused as well.
  options.keyFile.clear();
  EXPECT_FALSE(WebServer::create(loop, options, {}, log.logger));
}

}  // namespace
}  // namespace halvern::web
