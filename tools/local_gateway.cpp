// halvern-local-gateway: accepts the agent's WebSocket connection on one machine, decodes every
// envelope, prints a summary line per batch (or the series as JSON lines), answers with status
// replies, and can forward each remote-write body to a Prometheus remote-write receiver.
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "wire/envelope_decoder.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "8428";
  std::string tlsCert;
  std::string tlsKey;
  bool json = false;
  bool quiet = false;
  int replyStatus = 200;
  std::string forwardUrl;
};

const char* kUsage =
    "Usage: halvern-local-gateway [options]\n"
    "  --listen HOST:PORT    address to listen on (default 127.0.0.1:8428)\n"
    "  --tls-cert FILE       serve wss:// with this PEM certificate chain (needs --tls-key)\n"
    "  --tls-key FILE        PEM private key of the certificate\n"
    "  --json                print every series as one JSON line instead of a summary line\n"
    "  --quiet               print nothing per batch\n"
    "  --reply-status N      status code of the reply to each envelope (default 200)\n"
    "  --forward URL         POST each remote-write body to this Prometheus remote-write\n"
    "                        receiver (http://host:port/path), e.g.\n"
    "                        http://127.0.0.1:8428/api/v1/write for VictoriaMetrics\n";

std::mutex gOutMu;

void out(const std::string& line) {
  std::lock_guard lock(gOutMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void err(const std::string& line) {
  std::lock_guard lock(gOutMu);
  std::fprintf(stderr, "%s\n", line.c_str());
}

struct HttpTarget {
  std::string host, port, path;
};

std::optional<HttpTarget> parseHttpUrl(const std::string& url) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  HttpTarget t;
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos || hostPort.back() == ']') {
    t.host = hostPort;
    t.port = "80";
  } else {
    t.host = hostPort.substr(0, colon);
    t.port = hostPort.substr(colon + 1);
  }
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return std::nullopt;
  return t;
}

// Posts one remote-write body (already a Snappy block) with the protocol's headers.
std::string forward(const HttpTarget& target, const std::string& snappyBody) {
  try {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(10));
    stream.connect(resolver.resolve(target.host, target.port));
    http::request<http::string_body> req{http::verb::post, target.path, 11};
    req.set(http::field::host, target.host);
    req.set(http::field::content_type, "application/x-protobuf");
    req.set(http::field::content_encoding, "snappy");
    req.set("X-Prometheus-Remote-Write-Version", "0.1.0");
    req.set(http::field::user_agent, "halvern-local-gateway");
    req.body() = snappyBody;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    if (res.result_int() / 100 != 2) {
      return "forward: HTTP " + std::to_string(res.result_int()) + ": " + res.body();
    }
    return {};
  } catch (const std::exception& e) {
    return std::string("forward: ") + e.what();
  }
}

void printSeries(const halvern::MetricBatch& series) {
  std::string text;
  for (const auto& ts : series) {
    text += "{\"labels\":{";
    bool first = true;
    for (const auto& l : ts.labels) {
      if (!first) text += ',';
      first = false;
      halvern::appendJsonString(text, l.name);
      text += ':';
      halvern::appendJsonString(text, l.value);
    }
    text += "},\"samples\":[";
    first = true;
    for (const auto& s : ts.samples) {
      if (!first) text += ',';
      first = false;
      char buf[64];
      std::snprintf(buf, sizeof buf, "{\"value\":%.17g,\"timestamp\":%lld}", s.value,
                    static_cast<long long>(s.timestamp));
      text += buf;
    }
    text += "]}\n";
  }
  out(text);
}

std::string summary(std::size_t conn, const halvern::wire::DecodedEnvelope& env) {
  std::set<std::string> names;
  for (const auto& ts : env.series) {
    for (const auto& l : ts.labels) {
      if (l.name == "__name__") names.insert(l.value);
    }
  }
  std::string line = "batch connection=" + std::to_string(conn) +
                     " series=" + std::to_string(env.series.size()) +
                     " compressed_bytes=" + std::to_string(env.compressedSize) + " metrics=";
  bool first = true;
  for (const auto& n : names) {
    if (!first) line += ',';
    first = false;
    line += n;
  }
  return line + "\n";
}

// Handles one upgraded connection until the peer goes away.
template <typename Stream>
void serve(websocket::stream<Stream>& ws, std::size_t conn, const Options& opts,
           const std::optional<HttpTarget>& forwardTo) {
  ws.read_message_max(256u << 20);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) {
      if (!opts.quiet) out("connection=" + std::to_string(conn) + " closed: " + ec.message() + "\n");
      return;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    std::string reply;
    if (auto auth = halvern::wire::decodeAuthMessage(text); auth.ok()) {
      // The token is checked by a real gateway; here it is only acknowledged, never printed.
      if (!opts.quiet) out("auth connection=" + std::to_string(conn) + " user_uuid=" + auth->userUUID + "\n");
      reply = R"({"message":"Authentication successful"})";
    } else if (auto env = halvern::wire::decodeEnvelope(text); env.ok()) {
      if (opts.json) {
        printSeries(env->series);
      } else if (!opts.quiet) {
        out(summary(conn, *env));
      }
      int status = opts.replyStatus;
      std::string error;
      if (forwardTo) {
        error = forward(*forwardTo, env->body);
        if (!error.empty()) {
          err(error);
          status = 502;
        }
      }
      reply = "{\"status_code\":" + std::to_string(status);
      if (!error.empty()) {
        reply += ",\"error\":";
        halvern::appendJsonString(reply, error);
      }
      reply += "}";
    } else {
      err("connection=" + std::to_string(conn) + " undecodable message: " + env.error().text());
      reply = R"({"status_code":400,"error":"undecodable message"})";
    }
    ws.text(true);
    ws.write(asio::buffer(reply), ec);
    if (ec) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") {
      std::string v = next();
      auto colon = v.rfind(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "--listen takes HOST:PORT\n");
        return 2;
      }
      opts.host = v.substr(0, colon);
      opts.port = v.substr(colon + 1);
      if (opts.host.size() > 2 && opts.host.front() == '[') opts.host = opts.host.substr(1, opts.host.size() - 2);
    } else if (a == "--tls-cert") {
      opts.tlsCert = next();
    } else if (a == "--tls-key") {
      opts.tlsKey = next();
    } else if (a == "--json") {
      opts.json = true;
    } else if (a == "--quiet") {
      opts.quiet = true;
    } else if (a == "--reply-status") {
      opts.replyStatus = std::atoi(next().c_str());
    } else if (a == "--forward") {
      opts.forwardUrl = next();
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  std::optional<HttpTarget> forwardTo;
  if (!opts.forwardUrl.empty()) {
    forwardTo = parseHttpUrl(opts.forwardUrl);
    if (!forwardTo) {
      std::fprintf(stderr, "--forward takes an http:// URL\n");
      return 2;
    }
  }
  const bool tls = !opts.tlsCert.empty();
  if (tls != !opts.tlsKey.empty()) {
    std::fprintf(stderr, "--tls-cert and --tls-key go together\n");
    return 2;
  }

  try {
    asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_server);
    if (tls) {
      ctx.use_certificate_chain_file(opts.tlsCert);
      ctx.use_private_key_file(opts.tlsKey, ssl::context::pem);
    }
    tcp::resolver resolver(ioc);
    auto endpoint = resolver.resolve(opts.host, opts.port).begin()->endpoint();
    tcp::acceptor acceptor(ioc, endpoint);
    out(std::string("listening on ") + (tls ? "wss://" : "ws://") + opts.host + ":" +
        std::to_string(acceptor.local_endpoint().port()) +
        (forwardTo ? " forwarding to " + opts.forwardUrl : "") + "\n");
    std::size_t connections = 0;
    for (;;) {
      tcp::socket socket(ioc);
      acceptor.accept(socket);
      std::size_t conn = ++connections;
      // One thread per connection: an agent holds one connection, so there are few.
      std::thread([sock = std::move(socket), conn, &opts, &ctx, tls, forwardTo]() mutable {
        try {
          if (tls) {
            websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), ctx);
            ws.next_layer().handshake(ssl::stream_base::server);
            ws.accept();
            serve(ws, conn, opts, forwardTo);
          } else {
            websocket::stream<tcp::socket> ws(std::move(sock));
            ws.accept();
            serve(ws, conn, opts, forwardTo);
          }
        } catch (const std::exception& e) {
          err("connection=" + std::to_string(conn) + ": " + e.what());
        }
      }).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "halvern-local-gateway: %s\n", e.what());
    return 1;
  }
}
