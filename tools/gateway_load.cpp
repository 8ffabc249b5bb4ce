// halvern-gateway-load: opens many agent-like WebSocket connections to a gateway on loopback,
// authenticates each, holds them, then sends metrics envelopes and counts the replies. Given the
// gateway's pid it reports the gateway's resident memory per connection and CPU per message.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/duration.h"
#include "common/number.h"
#include "wire/wire_format.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Printed for -h and after any argument error; every option here takes a value.
const char* kUsage =
    "Usage: halvern-gateway-load --port N [options]\n"
    "  --host HOST            gateway address (default 127.0.0.1)\n"
    "  --port N               gateway port\n"
    "  --connections N        agent connections (default 1000)\n"
    "  --messages N           envelopes per connection after all are connected (default 10)\n"
    "  --interval DUR         pause between one connection's envelopes (default 1s)\n"
    "  --series N             series per envelope (default 40, about one CPU collection)\n"
    "  --hold DUR             how long all connections are held open before sending (default 2s)\n"
    "  --write-tokens FILE    write the tokens file the agents authenticate with, then exit\n"
    "  --gateway-pid PID      report that process's memory per connection and CPU per message\n";

// Defaults of a load run; port has none and is required unless --write-tokens is given.
struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  std::size_t connections = 1000;
  std::size_t messages = 10;
  std::chrono::milliseconds interval = 1s;
  std::size_t series = 40;
  std::chrono::milliseconds hold = 2s;
  // When set, main writes the tokens file for `connections` users and exits without connecting.
  std::string writeTokens;
  // 0 means no gateway process is measured: readUsage then returns zeros and the gateway line is
  // not printed.
  int gatewayPid = 0;
};

// Agent i authenticates as userOf(i) with tokenOf(i), the same pairs --write-tokens writes, e.g.
// "load-user-7 load-token-7".
std::string userOf(std::size_t i) { return "load-user-" + std::to_string(i); }
std::string tokenOf(std::size_t i) { return "load-token-" + std::to_string(i); }

// Resident memory in kB and CPU time in clock ticks of a process; rssKb 0 when unreadable.
struct ProcUsage {
  long rssKb = 0;
  long ticks = 0;
};

// Reads VmRSS from /proc/PID/status and the user and system CPU ticks from /proc/PID/stat.
ProcUsage readUsage(int pid) {
  ProcUsage u;
  if (pid == 0) return u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::stol(line.substr(6));
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in stat sits in parentheses and may hold blanks, so parsing starts after the
  // last ')'; the +2 skips it and the following space.
  auto close = text.rfind(')');
  if (close == std::string::npos) return ProcUsage{};
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
  for (int f = 3; f <= 15 && rest >> field; ++f) {
    if (f == 14 || f == 15) u.ticks += std::stol(field);
  }
  return u;
}

// Builds `series` series for connection conn: series s gets cpu s/8, mode s%8 and value s*1.5, so
// s=13 is cpu1, mode5, 19.5, and the default 40 covers cpu0 to cpu4 with eight modes each. Every
// series carries one sample at nowMs.
halvern::MetricBatch makeBatch(std::size_t conn, std::size_t series, std::int64_t nowMs) {
  halvern::MetricBatch batch;
  for (std::size_t s = 0; s < series; ++s) {
    halvern::TimeSeries ts;
    ts.labels = {{"__name__", "halvern_cpu_usage_percent"},
                 {"cpu", "cpu" + std::to_string(s / 8)},
                 {"mode", "mode" + std::to_string(s % 8)},
                 {"job", "halvern-metric-agent"},
                 {"user_uuid", userOf(conn)},
                 {"machine_id", "load-machine-" + std::to_string(conn)}};
    ts.samples = {{static_cast<double>(s) * 1.5, nowMs}};
    batch.push_back(std::move(ts));
  }
  return batch;
}

// State shared by every agent coroutine and the controller; all of them run on the one thread that
// calls ioc.run(), so the plain counters are never touched concurrently.
struct Run {
  Options opts;
  asio::io_context ioc{1};
  // connected counts agents past authentication, failed those that stopped on any error, and
  // finished those that sent all their envelopes.
  std::size_t connected = 0;
  std::size_t failed = 0;
  std::size_t finished = 0;
  // Set by the controller right before it cancels gate; agents keep waiting on gate until this is
  // true.
  bool go = false;
  std::map<std::string, std::size_t> replies;  // by status code, or "message"
  std::vector<std::string> firstErrors;
  std::unique_ptr<asio::steady_timer> gate;  // cancelled when sending may start
};

// Groups replies for the summary: by status code when the reply has one, otherwise as
// message_success or other.
std::string replyKey(const std::string& reply) {
  auto r = halvern::wire::classifyReply(reply);
  if (r.statusCode > 0) return std::to_string(r.statusCode);
  return r.kind == halvern::wire::ReplyKind::MessageSuccess ? "message_success" : "other";
}

// One agent: connect, handshake, authenticate, wait at the gate, then send `messages` envelopes
// one at a time, awaiting each reply before pausing. Every error ends the coroutine through fail,
// which counts it and keeps the first five messages.
asio::awaitable<void> agent(Run& run, std::size_t i) {
  auto redirect = [](error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
  error_code ec;
  auto fail = [&](const std::string& what) {
    ++run.failed;
    if (run.firstErrors.size() < 5) run.firstErrors.push_back(what + ": " + ec.message());
  };
  websocket::stream<beast::tcp_stream> ws(run.ioc);
  tcp::resolver resolver(run.ioc);
  auto endpoints = co_await resolver.async_resolve(run.opts.host, run.opts.port, redirect(ec));
  if (!ec) co_await beast::get_lowest_layer(ws).async_connect(endpoints, redirect(ec));
  if (!ec) {
    // The connection sits idle through the hold, so no stream timeout applies from here on.
    beast::get_lowest_layer(ws).expires_never();
    co_await ws.async_handshake(run.opts.host, "/", redirect(ec));
  }
  if (ec) co_return fail("connect");
  beast::flat_buffer buf;
  const std::string auth = halvern::wire::buildAuthMessage(userOf(i), tokenOf(i));
  co_await ws.async_write(asio::buffer(auth), redirect(ec));
  if (!ec) co_await ws.async_read(buf, redirect(ec));
  if (ec) co_return fail("auth");
  // The auth reply is counted in replies like an envelope reply; buf is emptied so the next read
  // starts clean.
  ++run.replies[replyKey(beast::buffers_to_string(buf.data()))];
  buf.consume(buf.size());
  // The agent then parks on gate: that timer never expires on its own, so its wait ends only when
  // the controller cancels it, and the loop rechecks go.
  ++run.connected;
  while (!run.go) co_await run.gate->async_wait(redirect(ec));

  halvern::wire::EnvelopeEncoder encoder;
  asio::steady_timer pause(run.ioc);
  for (std::size_t m = 0; m < run.opts.messages; ++m) {
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // Each envelope is stamped with the wall clock at the moment it is built.
    auto env = encoder.encode(makeBatch(i, run.opts.series, nowMs));
    if (!env) co_return fail("encode");
    co_await ws.async_write(asio::buffer(env->json), redirect(ec));
    if (!ec) co_await ws.async_read(buf, redirect(ec));
    if (ec) co_return fail("send");
    ++run.replies[replyKey(beast::buffers_to_string(buf.data()))];
    buf.consume(buf.size());
    pause.expires_after(run.opts.interval);
    // The pause follows every envelope, the last one included.
    co_await pause.async_wait(redirect(ec));
  }
  ++run.finished;
  // Hold the connection until every agent is done, as a fleet would.
  while (run.finished + run.failed < run.opts.connections) {
    // Polls every 50 ms; failed agents count as done, so a failure does not keep the others
    // waiting.
    pause.expires_after(50ms);
    co_await pause.async_wait(redirect(ec));
  }
  co_await ws.async_close(websocket::close_code::normal, redirect(ec));
}

template <class T>
bool parseNumber(const std::string& text, T& out) {
  return halvern::parseWholeNumber(text, out, halvern::NumberSyntax{.minus = true}) == std::errc();
}

}  // namespace

// Parses options and optionally writes the tokens file. Otherwise it runs every agent plus a
// controller coroutine on one io_context until all have ended, then prints the summary. Exit
// status is 2 for a usage error, 1 for a failed agent or tokens write, and 0 otherwise.
int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every option except help takes a value, so one given last is an error.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n%s", a.c_str(), kUsage);
      return 2;
    }
    std::string v = argv[++i];
    bool ok = true;
    // A duration must parse and not be negative; zero is allowed.
    auto duration = [&](std::chrono::milliseconds& out) {
      auto d = halvern::parseDuration(v);
      ok = d.ok() && d->count() >= 0;
      if (ok) out = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    };
    if (a == "--host") {
      o.host = v;
    } else if (a == "--port") {
      o.port = v;
    } else if (a == "--connections") {
      ok = parseNumber(v, o.connections);
    } else if (a == "--messages") {
      ok = parseNumber(v, o.messages);
    } else if (a == "--series") {
      ok = parseNumber(v, o.series);
    } else if (a == "--interval") {
      duration(o.interval);
    } else if (a == "--hold") {
      duration(o.hold);
    } else if (a == "--write-tokens") {
      o.writeTokens = v;
    } else if (a == "--gateway-pid") {
      ok = parseNumber(v, o.gatewayPid);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "bad option %s %s\n%s", a.c_str(), v.c_str(), kUsage);
      return 2;
    }
  }
  // Writing tokens needs no --port and ends the run here.
  if (!o.writeTokens.empty()) {
    std::ofstream f(o.writeTokens);
    f << "# user_uuid token, as halvern-gateway-load authenticates\n";
    for (std::size_t i = 0; i < o.connections; ++i) f << userOf(i) << ' ' << tokenOf(i) << '\n';
    // Returns 1 if the stream is in a failed state after opening or writing.
    return f ? 0 : 1;
  }
  if (o.port.empty()) {
    std::fprintf(stderr, "--port is required\n%s", kUsage);
    return 2;
  }
  // Raises the soft open-file limit to the hard limit, since each connection holds a socket; a
  // failure of either call is ignored.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  Run run;
  run.opts = o;
  // Set to the far future, so agents waiting on it wake only when the controller cancels it.
  run.gate = std::make_unique<asio::steady_timer>(run.ioc, asio::steady_timer::time_point::max());
  // Baseline taken before any connection opens.
  const ProcUsage before = readUsage(o.gatewayPid);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < o.connections; ++i) {
    asio::co_spawn(run.ioc, agent(run, i), asio::detached);
  }
  // Connect and authenticate every agent, then hold them all open.
  ProcUsage held;
  // Controller: polls every 20 ms until each agent has either authenticated or failed. It then
  // waits --hold, samples the gateway with all connections open, prints the connect line and opens
  // the gate.
  asio::co_spawn(
      run.ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(run.ioc);
        error_code ec;
        while (run.connected + run.failed < o.connections) {
          t.expires_after(20ms);
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        t.expires_after(o.hold);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // This sample is the base of both the per-connection memory and the per-message CPU.
        held = readUsage(o.gatewayPid);
        std::printf("connected=%zu failed=%zu after %.2fs\n", run.connected, run.failed,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        std::fflush(stdout);
        run.go = true;
        run.gate->cancel();
      },
      asio::detached);
  // Returns once every agent and the controller have ended.
  run.ioc.run();
  const ProcUsage after = readUsage(o.gatewayPid);

  // Only agents that sent all their envelopes count, so envelopes from agents that failed midway
  // are left out.
  std::size_t sent = run.finished * o.messages;
  std::printf("finished=%zu failed=%zu messages=%zu replies:", run.finished, run.failed, sent);
  for (const auto& [k, n] : run.replies) std::printf(" %s=%zu", k.c_str(), n);
  std::printf("\n");
  for (const auto& e : run.firstErrors) std::printf("error: %s\n", e.c_str());
  // Printed only when all three memory samples were read and at least one agent connected; with
  // 1000 connections and RSS rising from 10000 kB to 60000 kB while held, rss_per_connection_kb is
  // 50.0.
  if (before.rssKb > 0 && held.rssKb > 0 && after.rssKb > 0 && run.connected > 0) {
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // CPU is taken from the held sample to the end, so connecting and authenticating are left out;
    // ticks become seconds through _SC_CLK_TCK.
    const double cpuS = static_cast<double>(after.ticks - held.ticks) / hz;
    std::printf(
        "gateway: rss_before_kb=%ld rss_held_kb=%ld rss_after_kb=%ld rss_per_connection_kb=%.1f "
        "cpu_s=%.2f cpu_per_message_us=%.0f\n",
        before.rssKb, held.rssKb, after.rssKb,
        static_cast<double>(held.rssKb - before.rssKb) / static_cast<double>(run.connected), cpuS,
        sent > 0 ? cpuS / static_cast<double>(sent) * 1e6 : 0.0);
  }
  return run.failed == 0 ? 0 : 1;
}
