// The local gateway's pure parts: token table, back-off, command line, reply mapping, text
// exposition.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "gateway/backoff.h"
#include "gateway/forward_upstream.h"
#include "gateway/forwarder.h"
#include "gateway/gateway_metrics.h"
#include "gateway/options.h"
#include "gateway/token_table.h"
#include "support/temp_dir.h"

namespace halvern::gateway {
namespace {

using std::chrono::milliseconds;

// The input mixes a leading comment, a blank line, tab and double-space separators, trailing
// blanks with a CRLF ending, an indented comment and a last line with no newline; exactly three
// pairs must come out, and nothing else may count as an entry.
TEST(TokenTableTest, AcceptsOnlyTheListedPair) {
  auto table = TokenTable::parse(
      "# fleet A\n"
      "\n"
      "user-a  token-a\n"
      "  user-b\ttoken-b  \r\n"
      "   # indented comment\n"
      "user-c token-c");
  ASSERT_TRUE(table.ok()) << table.error().text();
  EXPECT_EQ(table->size(), 3u);
  // Matching is exact on both halves: a shorter or longer token, an empty token, an unknown user,
  // two empty strings and the words of a comment line are all refused.
  struct Case {
    const char* user;
    const char* token;
    bool want;
  } cases[] = {
      {"user-a", "token-a", true},  {"user-b", "token-b", true},  {"user-c", "token-c", true},
      {"user-a", "token-b", false}, {"user-a", "token-", false},  {"user-a", "token-aa", false},
      {"user-a", "", false},        {"nobody", "token-a", false}, {"", "", false},
      {"# fleet", "A", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.token);
    EXPECT_EQ(table->accepts(c.user, c.token), c.want);
  }
}

// Errors give the 1-based line number and the field count, and the duplicate error names the user;
// every bad token here contains "secret", and the last assertion holds that this word never
// reaches the message.
TEST(TokenTableTest, RefusesMalformedLinesWithoutShowingTheToken) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"user-a\n", "line 1: want \"user_uuid token\", found 1 fields"},
      {"ok tok\nuser-a secret-token extra\n", "line 2: want \"user_uuid token\", found 3 fields"},
      {"user-a secret-token\nuser-a other\n", "line 2: user user-a is listed twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto table = TokenTable::parse(c.text);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().text(), c.want);
    EXPECT_EQ(table.error().text().find("secret"), std::string::npos);
  }
}

// With base 100 ms and cap 5000 ms, the ceiling is min(cap, base * 2^attempt) and the delay is
// unit times the ceiling, truncated to whole ms: attempt 0 at 0.999 gives 99.9, so 99; attempt 6
// gives 6400, capped to 5000, so 2500 at 0.5. Attempts 40, 63 and 200 stay at the cap, and unit
// 1.5 at attempt 2 yields exactly the 400 ceiling, so the delay never passes it.
TEST(BackoffTest, FullJitterUnderADoublingCeiling) {
  struct Case {
    unsigned attempt;
    double unit;
    long long wantMs;
  } cases[] = {
      {0, 0.0, 0},     {0, 0.5, 50},    {0, 0.999, 99},   {1, 0.5, 100},
      {3, 0.5, 400},   {5, 0.5, 1600},  {6, 0.5, 2500},   {6, 0.999, 4995},
      {40, 0.5, 2500}, {63, 0.5, 2500}, {200, 0.5, 2500}, {2, 1.5, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("attempt " + std::to_string(c.attempt) + " unit " + std::to_string(c.unit));
    EXPECT_EQ(backoffDelay(c.attempt, milliseconds(100), milliseconds(5000), c.unit).count(),
              c.wantMs);
  }
}

// All 2000 draws must lie in [0, 1); the spread checks then need at least one draw below 0.05 and
// one above 0.95, which a uniform source meets with near certainty.
TEST(BackoffTest, SystemSourceStaysInTheUnitInterval) {
  auto random = systemRandomUnit();
  double lo = 1, hi = 0;
  for (int i = 0; i < 2000; ++i) {
    double v = random();
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 1.0);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_LT(lo, 0.05);  // spread over the interval, not stuck at one value
  EXPECT_GT(hi, 0.95);
}

// One run passes every value-taking option at once, so each field can be checked against its
// parsed form.
TEST(CommandLineTest, ParsesEveryOption) {
  auto cl = parseCommandLine({"--listen",
                              "0.0.0.0:9000",
                              "--threads",
                              "3",
                              "--max-message-bytes",
                              "1048576",
                              "--tokens",
                              "t.txt",
                              "--forward",
                              "https://[::1]/api/v1/write",
                              "--forward-ca-file",
                              "ca.pem",
                              "--forward-basic-auth-file",
                              "basic.txt",
                              "--forward-header",
                              "X-Scope-OrgID:  team-a ",
                              "--forward-header",
                              "X-Extra:v:1",
                              "--queue-size",
                              "50",
                              "--queue-bytes",
                              "65536",
                              "--forward-workers",
                              "2",
                              "--forward-timeout",
                              "1.5s",
                              "--retry-base",
                              "20ms",
                              "--retry-cap",
                              "1s",
                              "--drain-timeout",
                              "0s",
                              "--metrics-listen",
                              "[::1]:9429",
                              "--reply-status",
                              "503",
                              "--quiet",
                              "--json"});
  ASSERT_TRUE(cl.ok()) << cl.error().text();
  const GatewayOptions& o = cl->options;
  EXPECT_EQ(o.listen.host, "0.0.0.0");
  EXPECT_EQ(o.listen.port, "9000");
  EXPECT_EQ(o.threads, 3u);
  EXPECT_EQ(o.maxMessageBytes, 1048576u);
  EXPECT_EQ(o.tokensFile, "t.txt");
  ASSERT_TRUE(o.forward.has_value());
  EXPECT_EQ(o.forward->host, "::1");
  EXPECT_EQ(o.forward->port, "443");
  EXPECT_EQ(o.forward->path, "/api/v1/write");
  EXPECT_TRUE(o.forward->tls);
  EXPECT_EQ(o.forwardCaFile, "ca.pem");
  EXPECT_EQ(o.forwardBasicAuthFile, "basic.txt");
  // The name ends at the first colon and the value is trimmed of blanks on both sides, so "v:1"
  // keeps its own colon.
  EXPECT_EQ(o.forwardHeaders,
            (std::vector<HeaderField>{{"X-Scope-OrgID", "team-a"}, {"X-Extra", "v:1"}}));
  EXPECT_EQ(o.queueSize, 50u);
  EXPECT_EQ(o.queueBytes, 65536u);
  EXPECT_EQ(o.forwardWorkers, 2u);
  // Durations take fractional seconds and a millisecond suffix: "1.5s" becomes 1500 ms.
  EXPECT_EQ(o.forwardTimeout, milliseconds(1500));
  EXPECT_EQ(o.retryBase, milliseconds(20));
  EXPECT_EQ(o.retryCap, milliseconds(1000));
  // A zero drain timeout is accepted, unlike the zero --retry-base refused in RefusesBadValues.
  EXPECT_EQ(o.drainTimeout, milliseconds(0));
  ASSERT_TRUE(o.metricsListen.has_value());
  EXPECT_EQ(o.metricsListen->host, "::1");
  EXPECT_EQ(o.replyStatus, 503);
  EXPECT_TRUE(o.quiet);
  EXPECT_TRUE(o.json);
}

// With --help the parse still succeeds and the options keep their defaults; the loop then requires
// the usage text to name every option, so a new option must also appear in kUsage.
TEST(CommandLineTest, DefaultsAndHelp) {
  auto cl = parseCommandLine({"--help"});
  ASSERT_TRUE(cl.ok());
  EXPECT_TRUE(cl->help);
  const GatewayOptions& o = cl->options;
  // 16u << 20 is 16 MiB.
  EXPECT_EQ(o.maxMessageBytes, 16u << 20);
  EXPECT_EQ(o.queueSize, 10000u);
  EXPECT_EQ(o.forwardTimeout, milliseconds(10000));
  EXPECT_EQ(o.retryCap, milliseconds(5000));
  EXPECT_EQ(o.drainTimeout, milliseconds(5000));
  EXPECT_FALSE(o.forward.has_value());
  for (const char* option : {"--listen",
                             "--tls-cert",
                             "--tls-key",
                             "--threads",
                             "--max-message-bytes",
                             "--tokens",
                             "--json",
                             "--quiet",
                             "--reply-status",
                             "--forward",
                             "--queue-size",
                             "--queue-bytes",
                             "--forward-workers",
                             "--forward-timeout",
                             "--retry-base",
                             "--retry-cap",
                             "--drain-timeout",
                             "--metrics-listen",
                             "--forward-ca-file",
                             "--forward-bearer-token-file",
                             "--forward-basic-auth-file",
                             "--forward-header",
                             "--help"}) {
    EXPECT_NE(std::string(kUsage).find(option), std::string::npos) << option;
  }
}

// rfind(want, 0) == 0 is a prefix match, so an expected message may stop short of the full text,
// as the --queue-size case does after its range; note that a bare "10" with no unit is not a
// duration.
TEST(CommandLineTest, RefusesBadValues) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"--threads", "0"}, "--threads takes a whole number from 1 to 1024, not \"0\""},
      {{"--queue-size", "12x"}, "--queue-size takes a whole number from 1 to 10000000"},
      {{"--forward", "ftp://vm:8428/api/v1/write"},
       "--forward: \"ftp://vm:8428/api/v1/write\" is not an http:// or https:// URL"},
      {{"--forward", "https://admin:hunter2@vm/api/v1/write"},
       "--forward: the URL holds user information; put credentials in "
       "--forward-basic-auth-file"},
      {{"--forward", "http://vm/a b"}, "--forward: \"http://vm/a b\" holds a blank"},
      {{"--forward-header", "X-Scope-OrgID: a"},
       "--forward-ca-file, --forward-*-file and --forward-header need --forward"},
      {{"--forward", "http://vm/w", "--forward-ca-file", "ca.pem"},
       "--forward-ca-file needs an https:// --forward URL"},
      {{"--forward", "https://vm/w", "--forward-bearer-token-file", "t",
        "--forward-basic-auth-file", "b"},
       "--forward-bearer-token-file and --forward-basic-auth-file exclude each other"},
      {{"--forward-timeout", "10"}, "--forward-timeout takes a positive duration"},
      {{"--retry-base", "0s"}, "--retry-base takes a positive duration"},
      {{"--retry-base", "2s", "--retry-cap", "1s"}, "--retry-cap is shorter than --retry-base"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--listen", "8428"}, "--listen: \"8428\" is not HOST:PORT"},
      {{"--tokens"}, "--tokens needs a value"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto cl = parseCommandLine(c.args);
    ASSERT_FALSE(cl.ok());
    EXPECT_EQ(cl.error().text().rfind(c.want, 0), 0u) << cl.error().text();
  }
}

TEST(CommandLineTest, RefusesHeadersThatCouldSplitOrTakeOverTheRequest) {
  using namespace std::string_literals;
  // The std::string field, filled with the s literal suffix, keeps the embedded NUL of one case
  // that a const char* would cut short.
  struct Case {
    std::string header;
    const char* want;
  } cases[] = {
      {"X-Scope-OrgID", "\"X-Scope-OrgID\" is not NAME: VALUE"},
      {": team-a", "\": team-a\" is not NAME: VALUE"},
      {"X Scope: a", "\"X Scope\" is not a header name"},
      {"X-Scope-OrgID: a\r\nX-Injected: 1", "the value of X-Scope-OrgID holds a control"},
      {"X-Scope-OrgID: a\nb", "the value of X-Scope-OrgID holds a control"},
      {"X-Scope-OrgID: a\0b"s, "the value of X-Scope-OrgID holds a control"},
      {"X-Scope-OrgID:   ", "X-Scope-OrgID has no value"},
      {"authorization: Bearer abc", "authorization is not taken here: use"},
      {"Proxy-Authorization: Basic abc", "Proxy-Authorization is not taken here"},
      {"host: evil", "host is set by the gateway"},
      {"Content-Length: 0", "Content-Length is set by the gateway"},
      {"Transfer-Encoding: chunked", "Transfer-Encoding is set by the gateway"},
  };
  // Refusals cover a missing colon, an empty name, a blank inside the name, CR, LF or NUL in the
  // value, a value of only blanks, and reserved names matched regardless of letter case, such as
  // "host" and "authorization".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // A valid --forward is always present, so only the header itself can cause the refusal.
    auto cl = parseCommandLine({"--forward", "http://vm/w", "--forward-header", c.header});
    ASSERT_FALSE(cl.ok());
    EXPECT_EQ(cl.error().text().rfind(std::string("--forward-header: ") + c.want, 0), 0u)
        << cl.error().text();
    // A refused Authorization value is not repeated back.
    EXPECT_EQ(cl.error().text().find("abc"), std::string::npos);
  }
}

// A credential file written with `mode`; returns its path.
std::string credentialFile(const test::TempDir& dir, const std::string& name,
                           const std::string& content, mode_t mode) {
  // chmod afterwards sets exactly `mode`, whatever permissions the write left on the file.
  const std::string path = dir.write(name, content);
  ::chmod(path.c_str(), mode);
  return path;
}

// The first file's leading blanks and trailing newline are trimmed from the value; mode 0400 is
// also accepted, while any group or other bit, read or write, is refused below.
TEST(ForwardCredentialTest, OnlyAPrivateRegularFileIsReadAndItsContentIsNeverInAnError) {
  test::TempDir dir;
  const std::string secret = "s3cret-value";
  auto ok = readForwardCredential(credentialFile(dir, "ok", "  " + secret + "\n", 0600));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->reveal(), secret);
  EXPECT_TRUE(readForwardCredential(credentialFile(dir, "ro", secret, 0400)).ok());

  // A FIFO and a directory show that only regular files are read; the missing path shows the
  // system error text coming through.
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "dir");
  ::chmod((dir.path() / "dir").c_str(), 0700);
  // Each case needs only a fragment of its message; the size case is one byte over
  // kMaxForwardCredentialBytes while its message names 65536, so the two must agree.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {credentialFile(dir, "g", secret, 0640), "mode 0640 lets other users read or change it"},
      {credentialFile(dir, "o", secret, 0604), "mode 0604 lets other users"},
      {credentialFile(dir, "gw", secret, 0620), "mode 0620 lets other users"},
      {credentialFile(dir, "empty", " \n", 0600), "file is empty"},
      {credentialFile(dir, "lines", secret + "\n" + secret, 0600), "holds a line break"},
      {credentialFile(dir, "big", std::string(kMaxForwardCredentialBytes + 1, 'x'), 0600),
       "file larger than 65536 bytes"},
      {fifo, "not a regular file"},
      {(dir.path() / "dir").string(), "is a directory"},
      {(dir.path() / "missing").string(), "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = readForwardCredential(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    // Whatever the failure, the secret's text must never appear in the message.
    EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
  }
}

// With neither file set the header value is empty; a bearer file yields "Bearer " followed by its
// trimmed token.
TEST(ForwardCredentialTest, AuthorizationHeaderFromTheChosenFile) {
  test::TempDir dir;
  GatewayOptions none;
  EXPECT_TRUE(forwardAuthorization(none)->empty());

  GatewayOptions bearer;
  bearer.forwardBearerTokenFile = credentialFile(dir, "token", "tok-123\n", 0600);
  EXPECT_EQ(forwardAuthorization(bearer)->reveal(), "Bearer tok-123");

  GatewayOptions basic;
  // The basic file's line, inner blank and second colon included, is taken whole as user:password
  // and encoded after "Basic ".
  basic.forwardBasicAuthFile = credentialFile(dir, "basic", "user:pa ss:x\n", 0600);
  EXPECT_EQ(forwardAuthorization(basic)->reveal(), "Basic dXNlcjpwYSBzczp4");

  // A line with no colon is refused, and the message names both the option and the path.
  basic.forwardBasicAuthFile = credentialFile(dir, "nocolon", "justapassword", 0600);
  auto r = forwardAuthorization(basic);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "--forward-basic-auth-file: " + basic.forwardBasicAuthFile + ": want user:password");

  // A mode 0644 bearer file fails through the same mode check, prefixed with the option name and
  // without echoing the token.
  bearer.forwardBearerTokenFile = credentialFile(dir, "open", "tok-123", 0644);
  r = forwardAuthorization(bearer);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("--forward-bearer-token-file: ", 0), 0u) << r.error().text();
  EXPECT_EQ(r.error().text().find("tok-123"), std::string::npos);
}

TEST(ForwardCredentialTest, UnusableCaFileIsRefusedAtStart) {
  test::TempDir dir;
  // An empty path means no CA file and succeeds; a missing file fails at open, and a file with no
  // PEM certificate fails at parsing, both at start rather than on the first forward.
  EXPECT_TRUE(forwardTlsContext("").ok());
  auto missing = forwardTlsContext((dir.path() / "none.pem").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("--forward-ca-file: open"), std::string::npos)
      << missing.error().text();
  auto garbage = forwardTlsContext(dir.write("garbage.pem", "not a certificate\n"));
  ASSERT_FALSE(garbage.ok());
  EXPECT_NE(garbage.error().text().find("no PEM certificate could be read"), std::string::npos)
      << garbage.error().text();
}

// Receiver 2xx becomes 200; 400, 413 and 422 pass through as final; 429, 5xx and 0 (no answer at
// all) become a retryable 503; authentication, not-found, method, media-type and redirect answers
// become a final 502.
TEST(ForwardOutcomeTest, ReceiverStatusToReply) {
  struct Case {
    int receiver;
    int reply;
    bool retry;
  } cases[] = {
      {200, 200, false}, {204, 200, false}, {400, 400, false}, {413, 413, false},
      {422, 422, false}, {429, 503, true},  {500, 503, true},  {502, 503, true},
      {503, 503, true},  {401, 502, false}, {403, 502, false}, {404, 502, false},
      {405, 502, false}, {415, 502, false}, {301, 502, false}, {0, 503, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receiver);
    EXPECT_EQ(outcomeStatusFor(c.receiver), c.reply);
    EXPECT_EQ(retryableStatus(c.receiver), c.retry);
  }
}

// HELP text escapes newline and backslash but leaves quotes, while label values escape all three;
// labels keep their given order, a series with no labels gets no braces, the largest uint64 prints
// in full, and a family with no samples still gets HELP and TYPE lines.
TEST(PrometheusTextTest, EscapesHelpAndLabelValues) {
  std::vector<MetricFamily> families = {
      {"a_total",
       "Line one\nback\\slash \"quoted\"",
       "counter",
       {{{{"path", "C:\\dir\n\"x\""}, {"k", "v"}}, 7}, {{}, 18446744073709551615ull}}},
      {"b", "Plain.", "gauge", {}},
  };
  EXPECT_EQ(renderPrometheusText(families),
            "# HELP a_total Line one\\nback\\\\slash \"quoted\"\n"
            "# TYPE a_total counter\n"
            "a_total{path=\"C:\\\\dir\\n\\\"x\\\"\",k=\"v\"} 7\n"
            "a_total 18446744073709551615\n"
            "# HELP b Plain.\n"
            "# TYPE b gauge\n");
}

}  // namespace
}  // namespace halvern::gateway
