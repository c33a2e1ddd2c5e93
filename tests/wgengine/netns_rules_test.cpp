// Behaviour a peer sees on the wire, in network namespaces against wireguard-go: replies
// leave from the address the request arrived on, a private key change is followed by a
// handshake at once, persistent keepalives start when the key is set.
#include <gtest/gtest.h>

#include "lab.h"

namespace wgtest {
namespace {

class NetnsRules : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = labUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

std::string endpointsOf(Lab& lab, const std::string& ns, const std::string& ifname) {
  return lab.in(ns, {"wg", "show", ifname, "endpoints"}).output;
}

// wireguard-go roams to the address our reply comes from: its endpoint shows where the
// reply left from. Our daemon answers; the client wrote to an address that is not the
// one routing would pick for the answer.
TEST_F(NetnsRules, ReplyLeavesFromTheAddressTheRequestArrivedOn) {
  struct Case {
    const char* name;
    const char* endpoint;
    std::vector<std::vector<std::string>> setup;  // commands; "C"/"S" name the namespace
  } cases[] = {
      {"a second IPv4 address", "198.51.100.3:51821", {{"S", "ip", "addr", "add", "198.51.100.3/24", "dev", "vs"}}},
      {"an IPv6 address that is not preferred as a source",
       "[fd00:77::3]:51821",
       {{"C", "ip", "addr", "add", "fd00:77::1/64", "dev", "vc", "nodad"},
        {"S", "ip", "addr", "add", "fd00:77::2/64", "dev", "vs", "nodad"},
        {"S", "ip", "addr", "add", "fd00:77::3/64", "dev", "vs", "nodad", "preferred_lft", "0"}}},
      {"an address on another interface than the default route's",
       "203.0.113.2:51821",
       {{"S", "ip", "route", "add", "default", "via", "198.51.100.1"},
        {"C", "ip", "addr", "add", "203.0.113.1/32", "dev", "vc2"},
        {"C", "ip", "link", "set", "vc2", "up"},
        {"C", "ip", "route", "add", "203.0.113.2/32", "dev", "vc2", "src", "203.0.113.1"},
        {"C", "sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"},
        {"C", "sysctl", "-qw", "net.ipv4.conf.vc.rp_filter=0"},
        {"S", "ip", "addr", "add", "203.0.113.2/32", "dev", "vs2"},
        {"S", "ip", "link", "set", "vs2", "up"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lab lab;
    lab.must({"ip", "link", "add", "vc2", "netns", lab.client, "type", "veth", "peer", "name", "vs2", "netns",
              lab.server});
    for (auto argv : c.setup) {
      std::string ns = argv[0] == "C" ? lab.client : lab.server;
      argv.erase(argv.begin());
      auto r = lab.in(ns, argv);
      ASSERT_TRUE(r.ok()) << base::join(argv, " ") << ": " << r.output;
    }
    lab.standardPair(Engine::WireguardGo, Engine::Ours, c.endpoint);
    ASSERT_TRUE(lab.ping(lab.client, "10.77.0.2", 10));
    ASSERT_TRUE(lab.ping(lab.client, "10.77.0.2", 5));
    EXPECT_TRUE(base::contains(endpointsOf(lab, lab.client, lab.clientIf), c.endpoint))
        << endpointsOf(lab, lab.client, lab.clientIf);
  }
}

// When our address goes away, replies leave from the one routing picks.
TEST_F(NetnsRules, ReplyFallsBackWhenTheAddressIsGone) {
  Lab lab;
  lab.must({"ip", "-n", lab.server, "addr", "add", "198.51.100.3/24", "dev", "vs"});
  lab.standardPair(Engine::WireguardGo, Engine::Ours, "198.51.100.3:51821");
  ASSERT_TRUE(lab.ping(lab.client, "10.77.0.2", 10));
  lab.must({"ip", "-n", lab.server, "addr", "del", "198.51.100.3/24", "dev", "vs"});
  EXPECT_TRUE(lab.ping(lab.server, "10.77.0.1", 10));
  EXPECT_TRUE(base::contains(endpointsOf(lab, lab.client, lab.clientIf), "198.51.100.2:51821"))
      << endpointsOf(lab, lab.client, lab.clientIf);
}

// The first ping after a key change gets through: the handshake with the new key is not
// held back by the spacing of the old key's initiations.
TEST_F(NetnsRules, FirstPingAfterAPrivateKeyChange) {
  Lab lab;
  lab.standardPair(Engine::Ours, Engine::WireguardGo);
  ASSERT_TRUE(lab.ping(lab.client, "10.77.0.2", 10));
  std::string newKey = lab.genkey();
  ASSERT_TRUE(lab.in(lab.server, {"wg", "set", lab.serverIf, "peer", lab.pubkey(lab.clientKey), "remove"}).ok());
  lab.configure(lab.server, lab.serverIf, lab.serverKey, 51821, lab.pubkey(newKey), "10.77.0.1/32", "");
  lab.configure(lab.client, lab.clientIf, newKey, 51820, lab.pubkey(lab.serverKey), "10.77.0.2/32",
                "198.51.100.2:51821");
  auto r = lab.in(lab.client, {"ping", "-c", "1", "-W", "3", "10.77.0.2"});
  EXPECT_TRUE(r.ok()) << r.output;
}

// A persistent keepalive configured before the key starts the handshake once the key is
// set, without any traffic.
TEST_F(NetnsRules, PersistentKeepaliveStartsWhenTheKeyIsSet) {
  Lab lab;
  lab.clientDaemon = lab.startEngine(Engine::Ours, lab.client, lab.clientIf);
  lab.serverDaemon = lab.startEngine(Engine::WireguardGo, lab.server, lab.serverIf);
  lab.configure(lab.server, lab.serverIf, lab.serverKey, 51821, lab.pubkey(lab.clientKey), "10.77.0.1/32", "");
  auto set = lab.in(lab.client, {"wg", "set", lab.clientIf, "listen-port", "51820", "peer", lab.pubkey(lab.serverKey),
                                 "allowed-ips", "10.77.0.2/32", "endpoint", "198.51.100.2:51821",
                                 "persistent-keepalive", "25"});
  ASSERT_TRUE(set.ok()) << set.output;
  auto handshake = [&] {
    auto out = lab.in(lab.server, {"wg", "show", lab.serverIf, "latest-handshakes"}).output;
    auto fields = base::split(base::trimSpace(out), "\t");
    return fields.size() == 2 && fields[1] != "0";
  };
  lab.configure(lab.client, lab.clientIf, lab.clientKey, 51820, lab.pubkey(lab.serverKey), "10.77.0.2/32",
                "198.51.100.2:51821");
  EXPECT_TRUE(base::pollUntil(handshake, std::chrono::seconds(4), std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace wgtest
