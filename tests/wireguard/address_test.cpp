/*
 * Table-driven tests of the address helpers: NormalizeAddress and parseRouteCIDR turn text into an
 * address, its prefix and a canonical network CIDR, IsLoopbackEndpoint classifies endpoint
 * strings, and splitHostPort separates host from port. Each case reports its input on failure, and
 * the error cases compare the exact message text.
 */
#include "wireguard/address.h"

#include <gtest/gtest.h>

namespace {

using wireguard::IsLoopbackEndpoint;
using wireguard::NormalizeAddress;
using wireguard::parseRouteCIDR;

// A bare address gets the full prefix, host bits are cleared only in cidr while ip keeps the given
// address, and an IPv4-mapped address is reported as IPv4 with 96 taken off its prefix, so /120
// becomes /24.
TEST(Address, NormalizeAddress) {
  struct Case {
    const char* text;
    const char* ip;
    int prefix;
    const char* cidr;
    bool v4;
  };
  // The last two rows fix zero compression: when two runs of zeros are equally long the first
  // becomes ::, and otherwise the longest run does.
  const Case cases[] = {
      {"10.8.0.2", "10.8.0.2", 32, "10.8.0.2/32", true},
      {"10.8.0.2/24", "10.8.0.2", 24, "10.8.0.0/24", true},
      {"fd00::2", "fd00::2", 128, "fd00::2/128", false},
      {"FD00:0:0::1/64", "fd00::1", 64, "fd00::/64", false},
      {"::ffff:10.1.2.3", "10.1.2.3", 32, "10.1.2.3/32", true},  // mapped counts as IPv4
      {"::ffff:10.1.2.3/120", "10.1.2.3", 24, "10.1.2.0/24", true},
      {"0.0.0.0/0", "0.0.0.0", 0, "0.0.0.0/0", true},
      {"2001:db8:0:0:1:0:0:1/128", "2001:db8::1:0:0:1", 128, "2001:db8::1:0:0:1/128", false},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 128, "1:0:0:2::3/128", false},
  };
  for (const Case& c : cases) {
    auto a = NormalizeAddress(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->ip.String(), c.ip) << c.text;
    EXPECT_EQ(a->prefix, c.prefix) << c.text;
    EXPECT_EQ(a->cidr, c.cidr) << c.text;
    EXPECT_EQ(a->ip.v4, c.v4) << c.text;
  }

  // Hostnames, leading zeros, zone suffixes and empty text fail as addresses and are quoted; a bad
  // or out-of-range prefix fails with the CIDR message, unquoted.
  const std::pair<const char*, const char*> errors[] = {
      {"vpn.example.com", "invalid address \"vpn.example.com\""},
      {"010.0.0.1", "invalid address \"010.0.0.1\""},
      {"fe80::1%en0", "invalid address \"fe80::1%en0\""},
      {"", "invalid address \"\""},
      {"10.0.0.1/33", "invalid CIDR address: 10.0.0.1/33"},
      {"10.0.0.1/", "invalid CIDR address: 10.0.0.1/"},
      {"fd00::/129", "invalid CIDR address: fd00::/129"},
      {"host/24", "invalid CIDR address: host/24"},
      {"10.0.0.1/2/3", "invalid CIDR address: 10.0.0.1/2/3"},
  };
  for (auto [text, message] : errors) {
    auto a = NormalizeAddress(text);
    ASSERT_FALSE(a) << text;
    EXPECT_EQ(a.error().message(), message);
  }
}

// Host bits are masked off: 200 is 128 + 72, so a /25 keeps only the 128 of the last octet.
TEST(Address, RouteDestinationsAreCanonical) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},          {"203.0.113.7", "203.0.113.7/32"},
      {"2001:db8::1", "2001:db8::1/128"},    {"2001:DB8::1/32", "2001:db8::/32"},
      {"198.51.100.200/25", "198.51.100.128/25"}, {"::ffff:203.0.113.9", "203.0.113.9/32"},
      {"::/0", "::/0"},                      {"8000::5/1", "8000::/1"},
  };
  for (auto [text, cidr] : cases) {
    auto r = parseRouteCIDR(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(r->cidr, cidr) << text;
  }
  EXPECT_EQ(parseRouteCIDR("10.1.2.3/8")->ip.String(), "10.1.2.3");
  // Text that is not an address gets the route message, but a bad prefix still gets the CIDR one.
  EXPECT_EQ(parseRouteCIDR("relay.example").error().message(), "invalid route \"relay.example\"");
  EXPECT_EQ(parseRouteCIDR("10.0.0.0/x").error().message(), "invalid CIDR address: 10.0.0.0/x");
}

// Any 127.x.y.z counts, as do ::1, localhost in any case and the mapped form; whitespace around
// the text is trimmed and a port is optional, while localhost.localdomain is not matched.
TEST(Address, LoopbackEndpoints) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:9000", true},   {"localhost:9000", true},     {"LocalHost", true},
      {"[::1]:51820", true},      {"127.0.0.1", true},          {"::1", true},
      {"[::1]", true},            {" 127.9.9.9:1 ", true},      {"::ffff:127.0.0.1", true},
      {"", false},                {"   ", false},               {"10.0.0.1:51820", false},
      {"relay.example:9000", false}, {"localhost.localdomain:1", false}, {"[::2]:51820", false},
      {"128.0.0.1:1", false},
  };
  for (auto [endpoint, want] : cases) EXPECT_EQ(IsLoopbackEndpoint(endpoint), want) << endpoint;
}

// An IPv6 host needs brackets, which are removed from the result; an empty port is accepted, but a
// missing colon, text after the bracket, a second colon or unbalanced brackets are not.
TEST(Address, SplitHostPort) {
  auto hp = wireguard::splitHostPort("[fd00::1]:51820");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "fd00::1");
  EXPECT_EQ(hp->port, "51820");
  EXPECT_EQ(wireguard::splitHostPort("host:").value().port, "");
  for (const char* bad : {"host", "::1", "[::1]", "[::1]x:1", "[::1]:1:2", "a]:1", "[a:1"}) {
    EXPECT_FALSE(wireguard::splitHostPort(bad)) << bad;
  }
}

}  // namespace
