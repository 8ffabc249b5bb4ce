// TLS towards the gateway (private CAs, the default trust store, mutual TLS, the server name)
// and the HTTP CONNECT proxy, against loopback gateways and a loopback proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sender/gateway_connection.h"
#include "sender/gateway_url.h"
#include "sender/websocket_sender.h"
#include "support/capturing_sink.h"
#include "support/gateway/self_signed_cert.h"
#include "support/gateway/test_gateway.h"
#include "support/temp_dir.h"
#include "wire/base64.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using test::CertProfile;
using test::SelfSignedCert;
using test::TestGateway;

// One event loop serves all the tests. It is created on first use and never deleted, so no test's
// teardown can stop it under another test.
EventLoop& loop() {
  static EventLoop* const l = new EventLoop();
  return *l;
}

// Sets (or, with null, removes) an environment variable for the scope of a test. Only set while
// no thread of the test reads the environment: before a dial starts, after it ended.
class ScopedEnv {
 public:
  // The old value is saved first so that the destructor can restore it, or unset the variable if
  // there was none.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // NOLINTBEGIN(concurrency-mt-unsafe)
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    // NOLINTEND(concurrency-mt-unsafe)
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // The name is not copied, so the string passed in must outlive the object; the tests pass
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Dials `url` once with a fresh dialer; empty error: the upgrade completed (the connection is
// closed again at once).
Error dialOnce(const DialerOptions& options, const std::string& url) {
  // A URL that does not parse is returned as the error without any dial.
  Result<GatewayUrl> parsed = parseGatewayUrl(url);
  if (!parsed) return parsed.error();
  // The callback holds the promise through a shared_ptr, so it stays valid even if the callback
  // runs after this function has stopped waiting.
  auto result = std::make_shared<std::promise<Error>>();
  std::unique_ptr<GatewayDialer> dialer;
  std::unique_ptr<DialAttempt> attempt;
  // The dialer and the attempt are created, and later released, on the loop's thread through
  // loop().call.
  loop().call([&] {
    dialer = NewWebSocketDialer(loop(), options);
    // On success the connection is closed at once and an empty Error reports that the upgrade
    // completed. On failure the dial's own error is passed back.
    attempt = dialer->dial(*parsed, [result](Result<std::shared_ptr<GatewayConnection>> r) {
      if (r) {
        (*r)->close();
        result->set_value(Error{});
      } else {
        result->set_value(r.error());
      }
    });
  });
  std::future<Error> done = result->get_future();
  // A dial with no result after 20 seconds becomes the error "test: dial hung" instead of blocking
  // the test run.
  Error err =
      done.wait_for(20s) == std::future_status::ready ? done.get() : Error::make("test: dial hung");
  // The attempt is released before the dialer that made it.
  loop().call([&] {
    attempt.reset();
    dialer.reset();
  });
  return err;
}

// A private CA with a gateway certificate and a client certificate under it, as files.
struct Pki {
  test::TempDir dir;
  SelfSignedCert ca = test::makeCert({"halvern test CA", {}, {}, -3600, 24 * 3600, true});
  SelfSignedCert otherCa = test::makeCert({"some other CA", {}, {}, -3600, 24 * 3600, true});
  // The client certificate is issued by ca, so a gateway that trusts ca accepts it. otherCa issues
  // nothing and serves only as a wrong trust anchor.
  SelfSignedCert client = test::makeCert({"agent-1", {}, {}, -3600, 24 * 3600, false}, &ca);
  std::string caFile = dir.write("ca.pem", ca.certPem);
  std::string clientCert = dir.write("client.pem", client.certPem);
  // dir is declared first, so it is constructed before these initialisers write into it. The key
  // file gets mode 0600.
  std::string clientKey = keyFile("client.key", client.keyPem, 0600);

  // A directory holding the CA under its subject-hash name, as `openssl rehash` leaves it.
  std::string hashedCaDir() const {
    // Parses the CA certificate to compute its subject name hash. The file name is that hash as 8
    // hex digits plus ".0", which is the name a hashed certificate directory is searched by.
    BIO* in = BIO_new_mem_buf(ca.certPem.data(), static_cast<int>(ca.certPem.size()));
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    BIO_free(in);
    dir.write(std::string("hashed/") + name, ca.certPem);
    return dir.str() + "/hashed";
  }
  std::string keyFile(const char* name, const std::string& pem, mode_t mode) const {
    std::string path = dir.write(name, pem);
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Gateway certificates are issued by ca with the common name gw.internal and the given names and
  // addresses. A negative notAfter, as in the expired row, gives a certificate that has already
  // expired.
  SelfSignedCert gateway(std::vector<std::string> dns, std::vector<std::string> ips,
                         long notAfter = 24 * 3600) const {
    return test::makeCert({"gw.internal", std::move(dns), std::move(ips), -7200, notAfter, false},
                          &ca);
  }
};

// TLS is on and the other two fields are left empty; each test supplies the gateway's certificate
// itself.
const test::GatewayOptions kTls{true, {}, {}};

// Each row starts a TLS gateway with the given certificate and dials it with the given TlsOptions
// and environment. TlsOptions are read as {ca file, client cert, client key, server name}. A
// ca_file replaces SSL_CERT_FILE rather than adding to it. A server_name is checked instead of the
// URL host, even when the host would match. A refusal names the verify reason and the
// certificate's subject.
TEST(GatewayTlsTest, TrustStoreServerNameAndTheReasonOfARefusal) {
  Pki pki;
  // The machine's own settings must not decide these cases.
  ScopedEnv noFile("SSL_CERT_FILE", nullptr);
  ScopedEnv noDir("SSL_CERT_DIR", nullptr);
  struct Case {
    const char* name;
    SelfSignedCert identity;
    std::string host;
    TlsOptions tls;
    const char* sslCertFile;  // SSL_CERT_FILE during the dial
    std::string sslCertDir;   // SSL_CERT_DIR during the dial
    std::string error;        // empty: accepted
  };
  const SelfSignedCert forLoopback = pki.gateway({"localhost"}, {"127.0.0.1"});
  const std::string hashedDir = pki.hashedCaDir();
  const Case cases[] = {
      {"private CA from ca_file",
       forLoopback,
       "127.0.0.1",
       {pki.caFile, "", "", ""},
       nullptr,
       "",
       ""},
      {"private CA unknown to the default store",
       forLoopback,
       "127.0.0.1",
       {},
       nullptr,
       "",
       "tls handshake: certificate verify failed: unable to get local issuer certificate "
       "(subject /CN=gw.internal)"},
      {"private CA from SSL_CERT_FILE", forLoopback, "127.0.0.1", {}, pki.caFile.c_str(), "", ""},
      {"private CA from SSL_CERT_DIR", forLoopback, "127.0.0.1", {}, nullptr, hashedDir, ""},
      {"ca_file replaces SSL_CERT_FILE",
       forLoopback,
       "127.0.0.1",
       {pki.dir.write("other-ca.pem", pki.otherCa.certPem), "", "", ""},
       pki.caFile.c_str(),
       "",
       "tls handshake: certificate verify failed: unable to get local issuer certificate "
       "(subject /CN=gw.internal)"},
      {"expired",
       pki.gateway({"localhost"}, {"127.0.0.1"}, -60),
       "127.0.0.1",
       {pki.caFile, "", "", ""},
       nullptr,
       "",
       "tls handshake: certificate verify failed: certificate has expired (subject "
       "/CN=gw.internal)"},
      {"issued for another name",
       pki.gateway({"gw.example"}, {}),
       "localhost",
       {pki.caFile, "", "", ""},
       nullptr,
       "",
       "tls handshake: certificate verify failed: hostname mismatch (subject /CN=gw.internal)"},
      {"issued for another name, server_name names it",
       pki.gateway({"gw.example"}, {}),
       "127.0.0.1",
       {pki.caFile, "", "", "gw.example"},
       nullptr,
       "",
       ""},
      {"server_name overrides a matching host too",
       forLoopback,
       "127.0.0.1",
       {pki.caFile, "", "", "gw.example"},
       nullptr,
       "",
       "tls handshake: certificate verify failed: hostname mismatch (subject /CN=gw.internal)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty second field means this gateway asks for no client certificate, unlike the mutual
    // TLS test, which passes the CA's PEM there.
    TestGateway gw(kTls, {c.identity, ""});
    DialerOptions o;
    o.timeout = 10s;
    o.tls = c.tls;
    // These are optional so that a variable is set only for rows that ask for it. It is restored
    // at the end of the iteration, after dialOnce has returned and no thread reads the
    // environment.
    std::optional<ScopedEnv> certFile;
    if (c.sslCertFile != nullptr) certFile.emplace("SSL_CERT_FILE", c.sslCertFile);
    std::optional<ScopedEnv> certDir;
    if (!c.sslCertDir.empty()) certDir.emplace("SSL_CERT_DIR", c.sslCertDir.c_str());
    // The certificate is checked against this host, unless server_name is set.
    Error err = dialOnce(o, "wss://" + c.host + ":" + std::to_string(gw.port()) + "/");
    EXPECT_EQ(err ? err.text() : "", c.error);
    // The gateway counts an upgrade once its answer is written: the client may be first.
    if (c.error.empty()) {
      EXPECT_TRUE(gw.waitForConnections(1));
    } else {
      // A refused handshake never reaches an upgrade, so the gateway's count must stay at zero.
      EXPECT_EQ(gw.connections(), 0u);
    }
  }
}

// One gateway serves every row and accepts only client certificates issued by the CA. A key file
// that others can read is refused before use, and a key that does not match the certificate is
// refused when loading. Each error must contain its expected part.
TEST(GatewayTlsTest, MutualTlsPresentsTheClientCertificateAndGuardsItsKey) {
  Pki pki;
  TestGateway gw(kTls, {pki.gateway({"localhost"}, {"127.0.0.1"}), pki.ca.certPem});
  const std::string url = gw.url("wss");
  const std::string keyText = pki.client.keyPem.substr(40, 40);  // a piece of the secret
  const std::string openKey = pki.keyFile("open.key", pki.client.keyPem, 0644);
  const std::string otherKey =
      pki.keyFile("other.key", test::makeCert({"x", {}, {}, 0, 3600, false}).keyPem, 0600);
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string error;  // a part of the error; empty: accepted
  };
  const Case cases[] = {
      {"with the client certificate", pki.clientCert, pki.clientKey, ""},
      // The gateway refuses after the handshake, on the first read (TLS 1.3).
      {"without one", "", "", "certificate required"},
      {"key readable by others", pki.clientCert, openKey,
       "tls: client key: " + openKey + ": mode 0644 lets other users read or change a private key"},
      {"key of another certificate", pki.clientCert, otherKey,
       "tls: load client key " + otherKey + ": key values mismatch"},
  };
  // Counts only accepted dials, because the gateway's connection count accumulates across rows.
  std::size_t upgrades = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialerOptions o;
    o.timeout = 10s;
    o.tls = {pki.caFile, c.cert, c.key, ""};
    Error err = dialOnce(o, url);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
      ++upgrades;
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
      // The key slice must never appear, not even in errors that are about the key file itself.
      EXPECT_EQ(err.text().find(keyText), std::string::npos);
    }
    EXPECT_TRUE(gw.waitForConnections(upgrades));
    // After every row the gateway's count must equal the accepted dials so far; refused rows add
    // nothing.
    EXPECT_EQ(gw.connections(), upgrades);
  }
}

// A CONNECT proxy on loopback that tunnels to loopback ports only, and keeps each request's head.
class ConnectProxy {
 public:
  // `requiredAuth`: the Proxy-Authorization value it insists on (407 otherwise); empty: none.
  explicit ConnectProxy(std::string requiredAuth = "") : auth_(std::move(requiredAuth)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "proxy: cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // Shutting down the listening socket makes accept4 fail, so acceptLoop returns. Shutting down
  // every client and upstream socket then makes the blocked recv calls in serve and relay return,
  // so their threads can be joined.
  ~ConnectProxy() {
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      // The threads are moved out under the lock and joined outside it, since serve takes mu_ and
      // would otherwise block against the destructor.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Each accepted socket is recorded for the destructor and served on its own thread.
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into a failed send instead of a
  // SIGPIPE.
  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int client) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head);
    }
    // The header must appear as a whole line with exactly the expected value.
    if (!auth_.empty() &&
        head.find("\r\nProxy-Authorization: " + auth_ + "\r\n") == std::string::npos) {
      // With a body, as real proxies send one.
      sendAll(
          client,
          "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 12\r\n\r\nauth needed\n");
      return;
    }
    const std::string prefix = "CONNECT 127.0.0.1:";
    if (!head.starts_with(prefix)) {
      sendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      std::lock_guard lock(mu_);
      fds_.push_back(upstream);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // std::stoi stops at the first non-digit, so "8080 HTTP/1.1..." gives port 8080.
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(head.substr(prefix.size()))));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // The tunnel carries the client's bytes, TLS included for wss, only after the 200 has been
    // written.
    if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    // The two directions run on separate threads. Each relay shuts down both sockets when its side
    // ends, which also makes the other direction's recv return.
    std::thread back([client, upstream] { relay(upstream, client); });
    relay(client, upstream);
    back.join();
  }

  // Copies until either side ends, then ends both.
  static void relay(int from, int to) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !sendAll(to, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  const std::string auth_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
};

// Base64 of user:password, as used in a Basic Proxy-Authorization value.
std::string basic(std::string_view userInfo) {
  std::string out;
  wire::appendBase64(out, userInfo);
  return out;
}

// One auth attempt with a 10ms wait and a 5s timeout, so a refused proxy fails start() quickly.
SenderOptions senderOptions(const std::string& url) {
  SenderOptions o;
  o.url = url;
  o.timeout = 5s;
  o.authRetryAttempts = 1;
  o.authRetryWait = 10ms;
  o.retryPeriod = 1h;
  return o;
}

// Every message the gateway receives gets the authentication success text, so the sender's
// handshake completes.
void answerAuth(TestGateway& gw) {
  gw.setResponder([](const test::ReceivedMessage&) {
    return std::vector<test::Frame>{
        test::Frame::text(R"({"message":"Authentication successful"})")};
  });
}

// The proxy requires Basic credentials for agent:s3cr%t. In the proxy URL the '%' is written %25,
// so the userinfo must be percent-decoded before it is encoded. Each row checks the CONNECT line
// and Host header, that a 407 is logged naming the proxy, and that none of the listed credential
// fragments reaches the log.
TEST(GatewayProxyTest, TheSenderReachesTheGatewayThroughTheProxyAndNeverShowsItsCredentials) {
  ConnectProxy proxy("Basic " + basic("agent:s3cr%t"));
  TestGateway plain;
  TestGateway secure(test::GatewayOptions{true, {"localhost"}, {"127.0.0.1"}});
  answerAuth(plain);
  answerAuth(secure);
  const auto auth = std::make_shared<const AuthData>(
      AuthData{Secret("user-1"), Secret("token-1"), Secret("machine-1")});
  struct Case {
    const char* name;
    TestGateway& gw;
    std::string scheme;
    std::string userInfo;  // in the proxy URL, percent-encoded
    std::string error;     // empty: connected
  };
  const Case cases[] = {
      {"ws", plain, "ws", "agent:s3cr%25t", ""},
      {"wss, the TLS inside the tunnel", secure, "wss", "agent:s3cr%25t", ""},
      {"wrong password", plain, "ws", "agent:wr0ng-pw",
       "proxy CONNECT 127.0.0.1:" + std::to_string(proxy.port()) +
           ": HTTP 407 Proxy Authentication Required"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestLog log;
    SenderOptions o = senderOptions(c.gw.url(c.scheme));
    o.tls.caFile = secure.caFile();
    o.proxy.url = "http://" + c.userInfo + "@127.0.0.1:" + std::to_string(proxy.port());
    // Connections accumulate on each gateway across rows, hence the count taken before the dial.
    const std::size_t before = c.gw.connections();
    {
      // The sender lives only within this block, so it has stopped and been destroyed before the
      // counts and the log are checked.
      WebSocketSender s(o, log.logger, nullptr, auth, loop());
      ASSERT_TRUE(s.start());
      EXPECT_EQ(s.isConnected(), c.error.empty());
      s.stop();
    }
    EXPECT_TRUE(c.gw.waitForConnections(before + (c.error.empty() ? 1 : 0)));
    EXPECT_EQ(c.gw.connections(), before + (c.error.empty() ? 1 : 0));
    // Every row, refused or not, leaves exactly one more request head at the proxy.
    ASSERT_EQ(proxy.requests().size(), ++seen);
    const std::string request = proxy.requests().back();
    EXPECT_TRUE(request.starts_with("CONNECT 127.0.0.1:" + std::to_string(c.gw.port()) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(c.gw.port()) +
                                    "\r\n"))
        << request;
    const std::string text = log.sink.text();
    if (!c.error.empty()) {
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
    for (const char* secret : {"s3cr", "wr0ng-pw", "agent:", "YWdlbnQ6"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
}

// The proxy comes from http_proxy written without a scheme. no_proxy entries may be names,
// addresses or CIDR blocks, and a matching entry or "*" dials the gateway directly.
TEST(GatewayProxyTest, TheEnvironmentsProxyAndItsNoProxyList) {
  ConnectProxy proxy;
  TestGateway gw;
  struct Case {
    const char* name;
    std::string noProxy;
    bool throughProxy;
  };
  const Case cases[] = {
      {"no exemption", "", true},
      {"exempt by address", "gw.example, 127.0.0.1", false},
      {"exempt by block", "10.0.0.0/8,127.0.0.0/8", false},
      {"another block", "10.0.0.0/8", true},
      {"every host", "*", false},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialerOptions o;
    o.timeout = 10s;
    // As the variables are usually written: without a scheme.
    o.proxy = proxySettingsFrom("", [&](const char* name) -> const char* {
      // The string is static so that the returned pointer stays valid after the lambda returns.
      static std::string value;
      value = "127.0.0.1:" + std::to_string(proxy.port());
      if (std::string_view(name) == "http_proxy") return value.c_str();
      if (std::string_view(name) == "no_proxy") return c.noProxy.c_str();
      return nullptr;
    });
    // Every dial succeeds on either path; only the proxy's request count tells the paths apart.
    EXPECT_FALSE(dialOnce(o, gw.url("ws")));
    if (c.throughProxy) ++seen;
    EXPECT_EQ(proxy.requests().size(), seen);
  }
}

// proxySettingsFrom merges the configured proxy with the environment, read through the callback,
// and proxyFor chooses by URL scheme. A configured proxy applies to both schemes. https_proxy or
// HTTPS_PROXY applies to wss, only lower-case http_proxy applies to ws, and ALL_PROXY is the
// fallback. A missing port becomes 1080, and percent-decoded userinfo becomes basicAuth. no_proxy
// matches a whole name or a dot suffix without regard to case, or an address block, but never a
// substring.
TEST(GatewayProxyTest, WhichProxyDialsWhichUrl) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string configured;
    Env env;
    std::string url;
    std::string authority;  // empty: direct
    std::string basicAuth;
  };
  const Case cases[] = {
      {"configured, for either scheme",
       "http://p:3128",
       {{"https_proxy", "e:1"}},
       "ws://gw",
       "p:3128",
       ""},
      {"https_proxy for wss", "", {{"https_proxy", "http://e:8080"}}, "wss://gw", "e:8080", ""},
      {"upper case too", "", {{"HTTPS_PROXY", "e:8080"}}, "wss://gw", "e:8080", ""},
      {"not for ws", "", {{"https_proxy", "e:8080"}}, "ws://gw", "", ""},
      {"http_proxy for ws", "", {{"http_proxy", "e:8080"}}, "ws://gw", "e:8080", ""},
      {"HTTP_PROXY is ignored, as curl does", "", {{"HTTP_PROXY", "e:8080"}}, "ws://gw", "", ""},
      {"all_proxy otherwise", "", {{"ALL_PROXY", "a:1"}}, "wss://gw", "a:1", ""},
      {"default port and credentials",
       "",
       {{"https_proxy", "u:p%40ss@e"}},
       "wss://gw",
       "e:1080",
       basic("u:p@ss")},
      {"IPv6 proxy", "http://[::1]:3128", {}, "wss://gw", "[::1]:3128", ""},
      {"no_proxy suffix",
       "http://p:1",
       {{"no_proxy", ".example.com"}},
       "wss://gw.example.com",
       "",
       ""},
      {"no_proxy the name itself",
       "http://p:1",
       {{"no_proxy", "example.com"}},
       "wss://EXAMPLE.com",
       "",
       ""},
      {"no_proxy is no substring match",
       "http://p:1",
       {{"no_proxy", "example.com"}},
       "wss://badexample.com",
       "p:1",
       ""},
      {"NO_PROXY, an IPv6 block",
       "http://p:1",
       {{"NO_PROXY", "fd00::/8"}},
       "wss://[fd00::5]",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxySettings settings = proxySettingsFrom(c.configured, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    Result<GatewayUrl> url = parseGatewayUrl(c.url);
    ASSERT_TRUE(url.ok());
    Result<ProxyEndpoint> proxy = proxyFor(*url, settings);
    ASSERT_TRUE(proxy.ok()) << proxy.error().text();
    EXPECT_EQ(proxy->authority, c.authority);
    EXPECT_EQ(proxy->basicAuth, c.basicAuth);
  }

  // A proxy that cannot be used is named, its credentials masked.
  const std::pair<ProxySettings, std::string> refused[] = {
      {{"proxy:3128", "", "", "", ""},
       "varnholt.proxy_url proxy:3128: has no scheme: write it as http://host:port"},
      {{"", "socks5://u:pw@s:1080", "", "", ""},
       "https_proxy socks5://[MASKED]@s:1080: unsupported scheme socks5://: only http:// "
       "proxies (HTTP CONNECT) are supported"},
      {{"", "u:pw@h:99999", "", "", ""}, "https_proxy [MASKED]@h:99999: invalid port \"99999\""},
  };
  for (const auto& [settings, text] : refused) {
    Result<ProxyEndpoint> proxy = proxyFor(*parseGatewayUrl("wss://gw"), settings);
    ASSERT_FALSE(proxy.ok());
    EXPECT_EQ(proxy.error().text(), text);
  }
}

}  // namespace
}  // namespace halvern
