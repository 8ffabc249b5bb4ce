#include "common/listen_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern {
namespace {

TEST(ListenAddress, AcceptsAnIpAddressOrLocalhostAndAPort) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
  };
  // An empty host before the colon stays empty, and an IPv6 host comes back without its brackets
  // and in its original case.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:9100", "127.0.0.1", 9100},
           {"0.0.0.0:80", "0.0.0.0", 80},
           {":9100", "", 9100},
           {"localhost:9100", "127.0.0.1", 9100},
           {"[::1]:9100", "::1", 9100},
           {"[::]:0", "::", 0},
           {"[::ffff:10.0.0.1]:65535", "::ffff:10.0.0.1", 65535},
           {"[FE80::1]:9100", "FE80::1", 9100},
       }) {
    Result<ListenAddress> got = parseListenAddress(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

TEST(ListenAddress, RefusesEverythingElseWithTheReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Without brackets, a text with a second colon is not host:port, so IPv6 needs brackets. The
  // port must be one to five decimal digits with no sign, at most 65535. Other host names,
  // upper-case LOCALHOST, leading zeros in an IPv4 part, short IPv4 forms and an embedded NUL byte
  // are all refused.
  for (const Case& c : std::vector<Case>{
           {"", "want host:port"},
           {"127.0.0.1", "want host:port"},
           {"::1:9100", "want host:port"},
           {"[::1]9100", "want [host]:port"},
           {"[::1:9100", "want [host]:port"},
           {"[::1]:", "bad port"},
           {"127.0.0.1:", "bad port"},
           {"127.0.0.1:65536", "bad port"},
           {"127.0.0.1:9x", "bad port"},
           {"127.0.0.1:+80", "bad port"},
           {"[::1]:80]", "bad port"},
           {"example.org:9100", "host must be an IP address or localhost"},
           {"LOCALHOST:9100", "host must be an IP address or localhost"},
           {"127.0.0.01:9100", "host must be an IP address or localhost"},
           {"1.2.3:9100", "host must be an IP address or localhost"},
           {std::string("127.0.0.1\0x:80", 13), "host must be an IP address or localhost"},
           // The forms the web endpoint took once and the configuration check never did: six
           // port digits, IPv4 or a name in brackets, empty brackets and a zone index.
           {"127.0.0.1:009100", "bad port"},
           {"[127.0.0.1]:9100", "the host in brackets must be an IPv6 address"},
           {"[localhost]:9100", "the host in brackets must be an IPv6 address"},
           {"[]:9100", "the host in brackets must be an IPv6 address"},
           {"[fe80::1%eth0]:9100", "the host in brackets must be an IPv6 address"},
       }) {
    Result<ListenAddress> got = parseListenAddress(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().text(), "invalid listen address \"" + c.text + "\": " + c.reason);
  }
}

}  // namespace
}  // namespace halvern
