// The gateway's TLS and proxy keys as -check-config and a start judge them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/check.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

class VarnholtTlsConfigTest : public ::testing::Test {
 protected:
  VarnholtTlsConfigTest() {
    dir_.write("uuid", "user-1\n");
    dir_.write("token", "token-1\n");
    dir_.write("machine_id", "machine-1\n");
  }
  // The varnholt section with its credential files (lines 1 to 4), then `rest` from line 5.
  std::string config(const std::string& rest) {
    return dir_.write("config.yaml", "varnholt:\n  user_uuid: " + dir_.str() +
                                         "/uuid\n  agent_token: " + dir_.str() +
                                         "/token\n  machine_id: " + dir_.str() + "/machine_id\n" +
                                         rest);
  }
  std::string file(const char* name, mode_t mode) {
    std::string path = dir_.write(name, "-----BEGIN PRIVATE KEY-----\nnot checked here\n");
    ::chmod(path.c_str(), mode);
    return path;
  }

  test::TempDir dir_;
};

TEST_F(VarnholtTlsConfigTest, EachKeyIsJudgedWithItsLineAndAClearText) {
  const std::string cert = file("client.pem", 0644);
  const std::string key = file("client.key", 0600);
  const std::string openKey = file("open.key", 0644);
  const std::string missing = dir_.str() + "/no-ca.pem";
  struct Case {
    const char* name;
    std::string rest;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"all set and sound",
       "  proxy_url: http://user:pw@proxy.example:3128\n  tls:\n    ca_file: " + cert +
           "\n    cert_file: " + cert + "\n    key_file: " + key +
           "\n    server_name: gw.example\n",
       {}},
      {"unreadable CA file",
       "  tls:\n    ca_file: " + missing + "\n",
       {"line 6: varnholt.tls.ca_file: cannot read the file: open " + missing +
        ": no such file or directory"}},
      {"key without certificate",
       "  tls:\n    key_file: " + key + "\n",
       {"line 6: varnholt.tls.key_file: a client key needs its certificate: set cert_file too"}},
      {"certificate without key",
       "  tls:\n    cert_file: " + cert + "\n",
       {"line 6: varnholt.tls.cert_file: a client certificate needs its key: set key_file too"}},
      {"key readable by others",
       "  tls:\n    cert_file: " + cert + "\n    key_file: " + openKey + "\n",
       {"line 7: varnholt.tls.key_file: " + openKey +
        ": mode 0644 lets other users read or change a private key; make it 0600 (or 0640 owned "
        "by root)"}},
      {"bad server name",
       "  tls:\n    server_name: gw example/x\n",
       {"line 6: varnholt.tls.server_name: invalid server name: gw example/x (want a DNS name or "
        "an IP address)"}},
      {"proxy URL without a scheme",
       "  proxy_url: user:pw@proxy.example:3128\n",
       {"line 5: varnholt.proxy_url: has no scheme: write it as http://host:port"}},
      {"proxy URL of another kind",
       "  proxy_url: socks5://user:pw@proxy.example:1080\n",
       {"line 5: varnholt.proxy_url: unsupported scheme socks5://: only http:// proxies (HTTP "
        "CONNECT) are supported"}},
      {"proxy URL with a port out of range",
       "  proxy_url: http://user:pw@proxy.example:99999\n",
       {"line 5: varnholt.proxy_url: invalid port \"99999\""}},
      {"proxy URL without a host",
       "  proxy_url: http://user:pw@:3128\n",
       {"line 5: varnholt.proxy_url: has no host: write it as http://host:port"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> problems = checkConfig(config(c.rest));
    EXPECT_EQ(problems, c.problems);
    // The proxy's password is never echoed.
    for (const std::string& p : problems) EXPECT_EQ(p.find("pw"), std::string::npos) << p;
  }
}

TEST_F(VarnholtTlsConfigTest, TheKeysAreReadIntoTheRecordAndAStartRefusesABadOne) {
  const std::string cert = file("client.pem", 0644);
  const std::string key = file("client.key", 0600);
  Result<Config> loaded = loadConfig(config(
      "  proxy_url: http://proxy:3128\n  tls:\n    ca_file: " + cert + "\n    cert_file: " + cert +
      "\n    key_file: " + key + "\n    server_name: gw.example\n"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->Varnholt.ProxyURL, "http://proxy:3128");
  EXPECT_EQ(loaded->Varnholt.TLS, (VarnholtTLSConfig{cert, cert, key, "gw.example"}));

  Result<Config> refused = loadConfig(config("  tls:\n    key_file: " + key + "\n"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(
      refused.error().text().find("varnholt.tls.key_file: a client key needs its certificate"),
      std::string::npos)
      << refused.error().text();
}

}  // namespace
}  // namespace halvern
