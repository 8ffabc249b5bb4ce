/*
 * Table-driven checks of parseGatewayUrl. Each accepted URL must yield the expected TLS flag, dial
 * host and port, Host header, request target and literal-address flag, and each refused URL must
 * fail with its exact error text.
 */
#include "sender/gateway_url.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

// The rows show the rules. Schemes match in any case, and http and https count as ws and wss. A
// missing port becomes 80 or 443 by TLS. Brackets leave the dial host but stay in the Host header,
// which carries a port only when the URL named one. An empty path becomes "/", the query stays and
// the fragment is dropped.
TEST(GatewayUrlTest, SchemesHostsPortsAndTargets) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* hostHeader;
    const char* target;
    bool hostIsAddress;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8428", false, "127.0.0.1", "8428", "127.0.0.1:8428", "/", true},
      {"ws://gw.example/api/ws?x=1&y=2", false, "gw.example", "80", "gw.example", "/api/ws?x=1&y=2",
       false},
      {"WSS://gw.example", true, "gw.example", "443", "gw.example", "/", false},
      {"https://gw.example:9443/p#frag", true, "gw.example", "9443", "gw.example:9443", "/p",
       false},
      {"ws://gw.example?token=a", false, "gw.example", "80", "gw.example", "/?token=a", false},
      {"wss://[::1]:8443/ws", true, "::1", "8443", "[::1]:8443", "/ws", true},
      {"ws://[fe80::1]", false, "fe80::1", "80", "[fe80::1]", "/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parseGatewayUrl(c.url);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->tls, c.tls);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->hostHeader, c.hostHeader);
    EXPECT_EQ(got->target, c.target);
    EXPECT_EQ(got->hostIsAddress, c.hostIsAddress);
  }
}

// Structural faults such as an unknown or missing scheme, an empty host or a bad bracket all share
// one generic message. Only a non-IPv6 bracketed host and a non-numeric or above-65535 port get a
// message of their own.
TEST(GatewayUrlTest, RefusesWhatCannotBeDialled) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"ftp://gw.example", "malformed ws or wss URL"},
      {"gw.example:8428", "malformed ws or wss URL"},
      {"ws:///path", "malformed ws or wss URL"},
      {"ws://:80", "malformed ws or wss URL"},
      {"ws://[::1", "malformed ws or wss URL"},
      {"ws://[::1]x", "malformed ws or wss URL"},
      {"ws://[not-v6]:80", "invalid IPv6 host in gateway URL: not-v6"},
      {"ws://gw.example:http", "invalid port in gateway URL: \"http\""},
      {"ws://gw.example:65536", "invalid port in gateway URL: \"65536\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parseGatewayUrl(c.url);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace halvern
