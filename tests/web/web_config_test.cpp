// The web keys of the configuration file: decoding and validation.
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

// A fixed hash string in the accepted form, used where a valid basic_auth_users entry is needed.
constexpr const char* kHash = "$2y$10$abcdefghijklmnopqrstuu5Ruv2I2f.HlgzqyRz6Q8mlp7vfUNe1W";

// Each case must decode; validity is then checked twice, by validate() and validationProblems(),
// which must agree. An empty listen address passes, a missing or out-of-range port fails,
// localhost passes but another host name fails; a plain password or a $1$ value fails; cert_file
// needs an existing key_file, and client_ca_file alone fails.
TEST(WebConfig, DecodesAndValidatesTheWebKeys) {
  test::TempDir dir;
  const std::string cert = dir.write("web.crt", "x");
  struct Case {
    std::string yaml;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"web:\n  listen_address: ''\n", true},
           {"web:\n  listen_address: 127.0.0.1:9101\n", true},
           {"web:\n  listen_address: ':9101'\n", true},
           {"web:\n  listen_address: '[::1]:9101'\n", true},
           {"web:\n  listen_address: localhost:9101\n", true},
           {"web:\n  listen_address: 127.0.0.1\n", false},
           {"web:\n  listen_address: 127.0.0.1:70000\n", false},
           {"web:\n  listen_address: example.org:9101\n", false},
           {"web:\n  basic_auth_users:\n    prom: '" + std::string(kHash) + "'\n", true},
           {"web:\n  basic_auth_users:\n    prom: plaintext\n", false},
           {"web:\n  basic_auth_users:\n    prom: '$1$abc$def'\n", false},
           {"web:\n  tls:\n    cert_file: " + cert + "\n    key_file: " + cert + "\n", true},
           {"web:\n  tls:\n    cert_file: " + cert + "\n", false},
           {"web:\n  tls:\n    cert_file: " + cert + "\n    key_file: " + dir.str() + "/missing\n",
            false},
           {"web:\n  tls:\n    client_ca_file: " + cert + "\n", false},
       }) {
    Config config;
    ASSERT_FALSE(loadFromYaml(c.yaml, config)) << c.yaml;
    EXPECT_EQ(!config.validate(), c.valid) << c.yaml;
    EXPECT_EQ(validationProblems(config).empty(), c.valid) << c.yaml;
  }
  // Decoding keeps client_ca_file even though, with no certificate given, validation would refuse
  // this config.
  Config config;
  ASSERT_FALSE(
      loadFromYaml("web:\n  listen_address: 127.0.0.1:9101\n  basic_auth_users:\n"
                   "    prom: '" +
                       std::string(kHash) + "'\n  tls:\n    client_ca_file: /ca\n",
                   config));
  EXPECT_EQ(config.Web.ListenAddress, "127.0.0.1:9101");
  EXPECT_EQ(config.Web.BasicAuthUsers.at("prom"), kHash);
  EXPECT_EQ(config.Web.TLS.ClientCAFile, "/ca");
}

}  // namespace
}  // namespace halvern
