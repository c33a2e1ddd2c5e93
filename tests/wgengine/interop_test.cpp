// Our engine against Debian's wireguard-go, in network namespaces, configured and read
// with wg(8): both roles, directly and through a local UDP relay as in the product.
#include <gtest/gtest.h>

#include "lab.h"

namespace wgtest {
namespace {

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = labUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(Interop, OursInitiatesToWireguardGo) {
  Lab lab;
  lab.standardPair(Engine::Ours, Engine::WireguardGo);
  ASSERT_TRUE(lab.ping(lab.client, "10.77.0.2", 10));
  lab.tcpTransfer(lab.client, lab.server, "10.77.0.2", 4 << 20);
  lab.tcpTransfer(lab.server, lab.client, "10.77.0.1", 1 << 20);
  // wg reads our daemon as it reads wireguard-go.
  auto dump = lab.in(lab.client, {"wg", "show", lab.clientIf, "dump"});
  ASSERT_TRUE(dump.ok()) << dump.output;
  auto lines = base::splitLines(dump.output);
  ASSERT_EQ(2u, lines.size()) << dump.output;
  auto iface = base::split(lines[0], "\t");
  auto peer = base::split(lines[1], "\t");
  ASSERT_EQ(4u, iface.size());
  EXPECT_EQ(lab.clientKey, iface[0]);
  EXPECT_EQ("51820", iface[2]);
  ASSERT_EQ(8u, peer.size());
  EXPECT_EQ(lab.pubkey(lab.serverKey), peer[0]);
  EXPECT_EQ("198.51.100.2:51821", peer[2]);
  EXPECT_EQ("10.77.0.2/32", peer[3]);
  EXPECT_NE("0", peer[4]) << "latest handshake";
  EXPECT_GT(std::stoll(peer[6]), 4 << 20) << "sent bytes";
  EXPECT_GT(std::stoll(peer[5]), 1 << 20) << "received bytes";
}

TEST_F(Interop, WireguardGoInitiatesToOurs) {
  Lab lab;
  // The roles swap: wireguard-go is the client and knows our endpoint.
  lab.standardPair(Engine::WireguardGo, Engine::Ours);
  ASSERT_TRUE(lab.ping(lab.client, "10.77.0.2", 10));
  lab.tcpTransfer(lab.client, lab.server, "10.77.0.2", 4 << 20);
  auto show = lab.in(lab.server, {"wg", "show", lab.serverIf, "endpoints"});
  EXPECT_TRUE(base::contains(show.output, "198.51.100.1:51820")) << show.output;
}

TEST_F(Interop, ThroughLocalRelayWithDroppedInitiation) {
  Lab lab;
  // The relay drops the first initiation; our retry 5 s later gets through.
  Running* relay = lab.startIn(lab.client, {"python3", netlabScript(), "relay", "127.0.0.1:9000", "198.51.100.2:51821", "1"});
  ASSERT_TRUE(relay && relay->waitFor("listening", std::chrono::seconds(10)));
  lab.standardPair(Engine::Ours, Engine::WireguardGo, "127.0.0.1:9000", 1200);
  ASSERT_TRUE(lab.ping(lab.client, "10.77.0.2", 15));
  EXPECT_TRUE(base::contains(relay->output(), "dropped initiation"));
  lab.tcpTransfer(lab.client, lab.server, "10.77.0.2", 2 << 20);
  auto show = lab.in(lab.client, {"wg", "show", lab.clientIf, "endpoints"});
  EXPECT_TRUE(base::contains(show.output, "127.0.0.1:9000")) << show.output;
}

TEST_F(Interop, NewHandshakeAfterPeerRestarts) {
  Lab lab;
  lab.standardPair(Engine::Ours, Engine::WireguardGo);
  ASSERT_TRUE(lab.ping(lab.client, "10.77.0.2", 10));
  lab.serverDaemon->stop();
  lab.serverDaemon = lab.startEngine(Engine::WireguardGo, lab.server, lab.serverIf);
  lab.configure(lab.server, lab.serverIf, lab.serverKey, 51821, lab.pubkey(lab.clientKey), "10.77.0.1/32", "");
  lab.address(lab.server, lab.serverIf, "10.77.0.2/24");
  // Our old session goes unanswered; the new-handshake timer (15 s) starts over.
  ASSERT_TRUE(lab.ping(lab.client, "10.77.0.2", 30));
}

TEST_F(Interop, OursOnBothEnds) {
  Lab lab;
  lab.standardPair(Engine::Ours, Engine::Ours);
  ASSERT_TRUE(lab.ping(lab.client, "10.77.0.2", 10));
  lab.tcpTransfer(lab.client, lab.server, "10.77.0.2", 8 << 20);
  // wg set changes a running daemon: a new listen port, and a peer removed and re-added.
  auto set = lab.in(lab.server, {"wg", "set", lab.serverIf, "listen-port", "51999"});
  ASSERT_TRUE(set.ok()) << set.output;
  EXPECT_EQ("51999", base::trimSpace(lab.in(lab.server, {"wg", "show", lab.serverIf, "listen-port"}).output));
  ASSERT_TRUE(lab.in(lab.client, {"wg", "set", lab.clientIf, "peer", lab.pubkey(lab.serverKey), "endpoint",
                                  "198.51.100.2:51999"}).ok());
  ASSERT_TRUE(lab.ping(lab.client, "10.77.0.2", 10));
}

}  // namespace
}  // namespace wgtest
