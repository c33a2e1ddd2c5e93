/*
 * Checks ParseConf, which reads a WireGuard configuration text and returns both the UAPI text for
 * the engine and the fields tunnel setup needs (addresses, DNS, MTU, allowed IPs, endpoint, listen
 * port, TableOff), along with its error messages. Other tests hand its UAPI output to
 * wgengine::parseUapiSet and re-parse the output of normalizeWGConf, so the formats must agree
 * across those pieces. The last tests cover the small helpers for lists, IPv6 full-tunnel
 * filtering, names and keys.
 */
#include "wireguard/conf.h"
#include "wireguard/conf_internal.h"

#include <gtest/gtest.h>

#include <map>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "wgengine/uapi.h"
#include "wireguard/relay.h"

namespace {

using wireguard::ParseConf;

// A 32-byte key filled with `fill`, as base64 and as the hex the UAPI wants.
std::string key64(char fill) { return base::base64Encode(std::string(32, fill)); }
// keyHex encodes the same 32 bytes as key64, so the two are interchangeable in expectations.
std::string keyHex(char fill) { return base::hexEncode(std::string(32, fill)); }

// CRLF line ends, a comment line, keys with and without spaces and repeated keys all appear; only
// device settings reach the UAPI text, with FwMark 0x10 written as 16 and each peer's allowed_ip
// lines led by replace_allowed_ips=true.
TEST(ParseConf, FullConfig) {
  std::string conf = "# from the panel\r\n"
                     "[Interface]\r\n"
                     "PrivateKey = " + key64('a') + "\r\n"
                     "Address = 10.8.0.2/24, fd00::2/64\r\n"
                     "Address=10.9.0.2\r\n"
                     "DNS = 1.1.1.1,, 8.8.8.8\r\n"
                     "ListenPort = 51820\r\n"
                     "FwMark = 0x10\r\n"
                     "MTU = 1380\r\n"
                     "Table = OFF\r\n"
                     "Table = auto\r\n"
                     "PostUp = iptables -A x\r\n"
                     "\r\n"
                     "[Peer]\r\n"
                     "PublicKey = " + key64('b') + "\r\n"
                     "PresharedKey = " + keyHex('c') + "\r\n"
                     "Endpoint = relay.example:51820\r\n"
                     "PersistentKeepalive = 25\r\n"
                     "AllowedIPs = 0.0.0.0/0, ::/0\r\n"
                     "[Peer]\r\n"
                     "PublicKey = " + key64('d') + "\r\n"
                     "AllowedIPs = 10.0.0.0/8\r\n";
  auto p = ParseConf(conf);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->UAPI, "private_key=" + keyHex('a') + "\n"
                     "listen_port=51820\n"
                     "fwmark=16\n"
                     "public_key=" + keyHex('b') + "\n"
                     "preshared_key=" + keyHex('c') + "\n"
                     "endpoint=relay.example:51820\n"
                     "persistent_keepalive_interval=25\n"
                     "replace_allowed_ips=true\n"
                     "allowed_ip=0.0.0.0/0\n"
                     "allowed_ip=::/0\n"
                     "public_key=" + keyHex('d') + "\n"
                     "replace_allowed_ips=true\n"
                     "allowed_ip=10.0.0.0/8\n");
  // Addresses accumulate over repeated lines, the empty DNS entry is dropped, AllowedIPs gathers
  // every peer's list in order, and TableOff stays true even though a later Table line says auto.
  EXPECT_EQ(p->Addresses, (std::vector<std::string>{"10.8.0.2/24", "fd00::2/64", "10.9.0.2"}));
  EXPECT_EQ(p->DNS, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(p->MTU, 1380);
  EXPECT_EQ(p->AllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0", "10.0.0.0/8"}));
  EXPECT_EQ(p->Endpoint, "relay.example:51820");
  EXPECT_EQ(p->ListenPort, 51820);
  EXPECT_TRUE(p->TableOff);

  // After the relay rewrite the IPv6 default route is gone from the UAPI text too.
  auto rewritten = ParseConf(wireguard::normalizeWGConf(conf));
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->AllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "10.0.0.0/8"}));
  EXPECT_FALSE(base::contains(rewritten->UAPI, "allowed_ip=::/0"));
  EXPECT_EQ(rewritten->Endpoint, "127.0.0.1:9000");
  EXPECT_EQ(rewritten->MTU, 1200);
}

// Only an exact [Interface] header counts, and keys before it or under an unknown section are
// ignored, so a config that yields no UAPI lines fails as empty.
TEST(ParseConf, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      {"[interface]\nPrivateKey = " + key64('a'), "not a WireGuard config (missing [Interface])"},
      {"", "not a WireGuard config (missing [Interface])"},
      {"[Interface]\nAddress = 10.8.0.2/24\nDNS = 1.1.1.1\n", "empty WireGuard config after parse"},
      {"[Interface]\n[Other]\nPrivateKey = " + key64('a'), "empty WireGuard config after parse"},
      {"PrivateKey = " + key64('a') + "\n[Interface]\n", "empty WireGuard config after parse"},
      {"[Interface]\nPrivateKey = " + key64('a') + " # mine", "PrivateKey: illegal base64 data at input byte 44"},
      {"[Interface]\n[Peer]\nPublicKey = " + base::base64Encode(std::string(31, 'x')),
       "PublicKey: key must be 32 bytes, got 31"},
      {"[Interface]\n[Peer]\nPublicKey = " + key64('b') + "\nPresharedKey = abc",
       "PresharedKey: illegal base64 data at input byte 3"},
      // Settings of a peer without a key would otherwise land on the peer before it.
      {"[Interface]\n[Peer]\nPublicKey = " + key64('b') + "\n[Peer]\nAllowedIPs = 0.0.0.0/0",
       "[Peer] without PublicKey"},
  };
  // Base64 errors count bytes from zero: a 32-byte key encodes to 44 characters, so the first
  // character of a trailing comment is byte 44, and abc fails at byte 3, where its fourth
  // character is missing.
  for (const auto& [text, message] : cases) {
    auto p = ParseConf(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().message(), message) << text;
  }
  auto keyError = ParseConf("[Interface]\nPrivateKey = no pe");
  // The outer message puts the key name in front of the decoder's own text.
  ASSERT_NE(keyError.error().cause(), nullptr);  // the decoder's error stays reachable
  EXPECT_EQ(keyError.error().cause()->message(), "illegal base64 data at input byte 2");
}

// Key names match regardless of case and surrounding spaces, a key given as upper-case hex comes
// out lower-case, and an [INTERFACE] header ahead of [Interface] does not stop the parse.
TEST(ParseConf, KeysAndValues) {
  for (const char* name : {"PrivateKey", "privatekey", "PRIVATEKEY", "  privateKEY  "}) {
    auto p = ParseConf(std::string("[Interface]\n") + name + "=" + key64('z'));
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->UAPI, "private_key=" + keyHex('z') + "\n");
  }
  auto hex = ParseConf("[INTERFACE]\n[Interface]\nPrivateKey = " + base::toUpperASCII(keyHex('\x9c')));
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->UAPI, "private_key=" + keyHex('\x9c') + "\n");

  struct Number {
    const char* listenPort;
    const char* mtu;
    int wantPort;
    int wantMTU;
  };
  // Text that is not a plain number leaves the port at 0 and the MTU at 1420, as do zero, a
  // negative MTU and an oversized MTU; in the next test, by contrast, a numeric ListenPort outside
  // 0 to 65535 is refused.
  const Number numbers[] = {{"0", "0", 0, 1420},        {"abc", "-5", 0, 1420},   {"51820", "1280", 51820, 1280},
                            {"5 1", "1500 # x", 0, 1420}, {"65535", "99999999999", 65535, 1420}};
  for (const Number& n : numbers) {
    auto p = ParseConf("[Interface]\nPrivateKey = " + key64('a') + "\nListenPort = " + n.listenPort +
                       "\nMTU = " + n.mtu + "\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ListenPort, n.wantPort) << n.listenPort;
    EXPECT_EQ(p->MTU, n.wantMTU) << n.mtu;
    // A listen_port line is written only for a port above 0.
    EXPECT_EQ(base::contains(p->UAPI, "listen_port="), n.wantPort > 0) << n.listenPort;
  }
}

// FwMark, PersistentKeepalive and ListenPort as the configuration format writes them,
// handed to our engine as the decimal numbers it reads; a value the format does not allow
// is refused when the config is parsed, not half-way through bringing the tunnel up.
TEST(ParseConf, NumbersTheConfigFormatAllows) {
  // FwMark takes off or OFF, decimal, or 0x-hexadecimal up to 32 bits, but not 0X, a bare 0x or
  // trailing text; PersistentKeepalive takes off or Off or decimal seconds up to 65535.
  struct Case {
    const char* key;
    const char* value;
    std::string uapi;  // the line for the engine; empty when the parse must fail
  } cases[] = {
      {"FwMark", "0x10", "fwmark=16"},
      {"FwMark", "off", "fwmark=0"},
      {"FwMark", "OFF", "fwmark=0"},
      {"FwMark", "51820", "fwmark=51820"},
      {"FwMark", "0xffffffff", "fwmark=4294967295"},
      {"FwMark", "0", "fwmark=0"},
      {"FwMark", "0x100000000", ""},
      {"FwMark", "4294967296", ""},
      {"FwMark", "-1", ""},
      {"FwMark", "0X10", ""},
      {"FwMark", "0x", ""},
      {"FwMark", "16 # mark", ""},
      {"FwMark", "", ""},
      {"PersistentKeepalive", "25", "persistent_keepalive_interval=25"},
      {"PersistentKeepalive", "off", "persistent_keepalive_interval=0"},
      {"PersistentKeepalive", "Off", "persistent_keepalive_interval=0"},
      {"PersistentKeepalive", "65535", "persistent_keepalive_interval=65535"},
      {"PersistentKeepalive", "65536", ""},
      {"PersistentKeepalive", "0x19", ""},
      {"PersistentKeepalive", "25s", ""},
      {"PersistentKeepalive", "-1", ""},
      {"ListenPort", "65535", "listen_port=65535"},
      {"ListenPort", "70000", ""},
      {"ListenPort", "-1", ""},
      {"ListenPort", "99999999999", ""},
  };
  // Each refusal message takes the rejected value in place of %q.
  const std::map<std::string, std::string> refusals = {
      {"FwMark", "FwMark: %q is not off or a decimal or 0x-hexadecimal number up to 4294967295"},
      {"PersistentKeepalive", "PersistentKeepalive: %q is not off or a number of seconds up to 65535"},
      {"ListenPort", "ListenPort: %q is out of range (0 to 65535)"},
  };
  for (const Case& c : cases) {
    // PersistentKeepalive belongs to a peer, so those cases add a [Peer] with a PublicKey before
    // the line under test.
    bool peer = std::string(c.key) == "PersistentKeepalive";
    std::string conf = "[Interface]\nPrivateKey = " + key64('a') + "\n";
    conf += peer ? "[Peer]\nPublicKey = " + key64('b') + "\n" : "";
    conf += std::string(c.key) + " = " + c.value + "\n";
    auto p = ParseConf(conf);
    std::string what = std::string(c.key) + " = " + c.value;
    if (c.uapi.empty()) {
      ASSERT_FALSE(p) << what << " gave " << p->UAPI;
      EXPECT_EQ(p.error().message(), base::sprintf(base::runtimeFormat(refusals.at(c.key)), c.value)) << what;
      continue;
    }
    ASSERT_TRUE(p) << what << ": " << p.error().message();
    std::string want = "private_key=" + keyHex('a') + "\n" + (peer ? "public_key=" + keyHex('b') + "\n" : "") +
                       c.uapi + "\n";
    EXPECT_EQ(p->UAPI, want) << what;
    // Every accepted line must also be accepted by the engine's parser, so a value the config
    // allows cannot fail later at bring-up.
    auto engine = wgengine::parseUapiSet(p->UAPI);
    EXPECT_TRUE(engine) << what << ": the engine refuses " << p->UAPI << ": " << engine.error().message();
  }
}

TEST(ParseConf, PeerSettingsFollowTheirPublicKey) {
  // Interface settings after a peer and peer settings before PublicKey are moved to where
  // the engine attributes them correctly; the rest keeps the config's order.
  std::string conf = "[Interface]\nListenPort = 1000\n"
                     "[[Peer]]\nAllowedIPs = 10.0.0.0/8\nEndpoint = 203.0.113.1:51820\nPublicKey = " + key64('b') +
                     "\nPublicKey = " + key64('c') + "\nPersistentKeepalive = 5\n"
                     "[Interface]\nPrivateKey = " + key64('a') + "\n"
                     "[ Peer ]\nPublicKey = " + key64('e') + "\n";
  // listen_port and the private key from the second [Interface] come before any peer; AllowedIPs
  // and Endpoint given ahead of the first PublicKey go to peer b; a second PublicKey starts peer
  // c, which takes the keepalive; and nothing from under [ Peer ] appears.
  auto p = ParseConf(conf);
  ASSERT_TRUE(p) << p.error().message();
  // replace_allowed_ips appears only for the peer that has allowed IPs.
  EXPECT_EQ(p->UAPI, "listen_port=1000\n"
                     "private_key=" + keyHex('a') + "\n"
                     "public_key=" + keyHex('b') + "\n"
                     "replace_allowed_ips=true\n"
                     "allowed_ip=10.0.0.0/8\n"
                     "endpoint=203.0.113.1:51820\n"
                     "public_key=" + keyHex('c') + "\n"
                     "persistent_keepalive_interval=5\n");
}

// Spaces and tabs are trimmed and empty items are dropped, so a list of only separators yields
// nothing.
TEST(ConfHelpers, SplitFilterSanitize) {
  EXPECT_EQ(wireguard::splitCSV(" a, ,b ,,\tc "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(wireguard::splitCSV(" , ").empty());

  // Entries with an IPv6 prefix of 0 or 1 are dropped whatever their spelling or host bits, and
  // the rest are rejoined with ", "; /2, the mapped /96 and unparseable text pass through.
  const std::pair<const char*, const char*> filters[] = {
      {"0.0.0.0/0, ::/0", "0.0.0.0/0"},
      {"::/0", ""},
      {"::/1,8000::/1", ""},
      {"10.0.0.0/8,192.168.0.0/16", "10.0.0.0/8, 192.168.0.0/16"},
      {"0::/0, ::0/0, 0:0:0:0:0:0:0:0/0, ::1/0, ::ffff:0:0/0", ""},  // other spellings of ::/0
      {"8000::1/1, 0::/1, fd00::/8, 2000::/3", "fd00::/8, 2000::/3"},
      {"::/2, ::ffff:0.0.0.0/96, not-a-cidr", "::/2, ::ffff:0.0.0.0/96, not-a-cidr"},
  };
  for (auto [in, want] : filters) EXPECT_EQ(wireguard::FilterIPv6FullTunnelAllowedIPs(in), want) << in;

  // Slashes, backslashes and colons become underscores, empty input gets a fixed default, and
  // spaces and non-ASCII letters are kept.
  EXPECT_EQ(wireguard::sanitizeName("a/b:c"), "a_b_c");
  EXPECT_EQ(wireguard::sanitizeName("x\\y"), "x_y");
  EXPECT_EQ(wireguard::sanitizeName(""), "kelvoturn");
  EXPECT_EQ(wireguard::sanitizeName("Ключ 1"), "Ключ 1");
}

// Surrounding whitespace is trimmed, a hex key is accepted in upper case and returned in lower
// case, and a wrong decoded length is reported with its byte count.
TEST(ConfHelpers, KeysToHex) {
  EXPECT_EQ(wireguard::b64ToHex("  " + key64('\x01') + "\n").value(), keyHex('\x01'));
  EXPECT_EQ(wireguard::b64ToHex(base::toUpperASCII(keyHex('\xab'))).value(), keyHex('\xab'));
  EXPECT_EQ(wireguard::b64ToHex(base::base64Encode(std::string(33, 'x'))).error().message(),
            "key must be 32 bytes, got 33");
  // Unpadded and URL-alphabet spellings are not standard padded base64.
  std::string unpadded = key64('\xff').substr(0, 43);
  EXPECT_FALSE(wireguard::b64ToHex(unpadded));
  EXPECT_FALSE(wireguard::b64ToHex(base::replaceAll(key64('\xff'), "/", "_")));
}

}  // namespace
