// The lab itself: the topology the whole-path tests rely on, a WireGuard client configured
// by hand that reaches the server's engine through the free-turn stand-in, the operator
// stand-in on the Mac's loopback, the forward from the host's loopback, and teardowns
// that leave nothing behind (also for labs whose owner died).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/strings.h"
#include "http/client.h"
#include "lab/forward.h"
#include "support/lab.h"

namespace {

using namespace std::chrono_literals;

class LabTopology : public ::testing::TestWithParam<lab::PeerEngine> {};

TEST_P(LabTopology, HandConfiguredClientReachesThePeerThroughTheRelayAndDownLeavesNothing) {
  if (auto why = testsupport::labUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (GetParam() == lab::PeerEngine::WireguardGo && !base::lookPath("wireguard-go")) {
    GTEST_SKIP() << "wireguard-go is not installed";
  }
  lab::Lab l({.engine = GetParam()});
  auto up = l.up();
  ASSERT_TRUE(up) << up.error().message();

  // The Mac as designed: en0 with its address, the default route through the router, the
  // LAN's DNS; the server's addresses reachable through the router.
  std::string en0 = l.ip(l.mac, {"addr", "show", "dev", "en0"}).output;
  EXPECT_TRUE(base::contains(en0, std::string("inet ") + lab::kMacAddr + "/24")) << en0;
  EXPECT_EQ(base::trimSpace(l.ip(l.mac, {"-4", "route", "show", "default"}).output),
            std::string("default via ") + lab::kGateway + " dev en0");
  EXPECT_TRUE(base::contains(l.resolvConf(), std::string("nameserver ") + lab::kGateway + "\n")) << l.resolvConf();
  for (const auto& addr : {std::string(lab::kPeerAddr), lab::kTurnAddrs[0], lab::kTurnAddrs[1]}) {
    EXPECT_TRUE(testsupport::viaLan(l, addr));
    EXPECT_TRUE(l.ping(addr, 5)) << addr;
  }

  // The free-turn stand-in in the Mac relays 127.0.0.1:9000 to the peer; a client
  // configured by hand with `wg` sends its datagrams there.
  auto relay = l.startIn(l.mac,
                         {lab::Programs::freeturn(), "-listen", "127.0.0.1:9000", "-peer",
                          std::string(lab::kPeerAddr) + ":" + std::to_string(lab::kPeerPort), "-debug"},
                         std::vector<std::string>{"FREETURN_STANDIN_TURN=" + base::join(lab::kTurnAddrs, ",")});
  ASSERT_TRUE(relay) << relay.error().message();
  ASSERT_TRUE((*relay)->waitFor("Established DTLS connection", 10s)) << (*relay)->output();
  EXPECT_TRUE(base::contains((*relay)->output(), "TURN server IP: 203.0.113.21")) << (*relay)->output();

  auto client = l.startIn(l.mac, {lab::Programs::kelvoWg(), "-f", l.handIf}, std::vector<std::string>{"LOG_LEVEL=error"});
  ASSERT_TRUE(client) << client.error().message();
  std::string sock = "/var/run/wireguard/" + l.handIf + ".sock";
  ASSERT_TRUE(base::pollUntil([&] { return base::exists(sock); }, 10s, 20ms));
  std::string keyFile = l.dir + "/hand.key";
  ASSERT_TRUE(base::writeFileAtomic(keyFile, l.handKey.privateKey + "\n", 0600));
  auto set = l.in(l.mac, {"wg", "set", l.handIf, "private-key", keyFile, "peer", l.serverPublic, "endpoint",
                          "127.0.0.1:9000", "allowed-ips", "10.99.0.0/24"});
  ASSERT_TRUE(set.ok()) << set.output;
  ASSERT_TRUE(l.ip(l.mac, {"addr", "add", l.handKey.address + "/24", "dev", l.handIf}).ok());
  ASSERT_TRUE(l.ip(l.mac, {"link", "set", l.handIf, "mtu", "1200", "up"}).ok());

  EXPECT_TRUE(l.ping(lab::kTunnelPeer, 15)) << "no answer from the server's engine";
  auto moved = lab::tcpTransfer(l, lab::kTunnelPeer, 4 << 20);
  EXPECT_TRUE(moved) << moved.error().message();
  // The server saw the client at the relay's own address on the LAN, not at the tunnel's.
  std::string shown = l.in(l.server, {"wg", "show", l.serverIf, "endpoints"}).output;
  EXPECT_TRUE(base::contains(shown, l.handKey.publicKey + "\t" + lab::kMacAddr + ":")) << shown;

  auto op = l.startOperator();
  ASSERT_TRUE(op) << op.error().message();
  base::Result<http::Response> keys = base::fail(base::Error("not run"));
  ASSERT_TRUE(lab::runInNamespace(l.mac, [&] {
    keys = http::fetch({.method = "POST", .url = *op + "/api/client/login",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = std::string(R"({"login":"demo","password":"kelvo-lab"})")});
  }));
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->status, 200) << keys->body;
  EXPECT_TRUE(base::contains(keys->body, "lab-key-2")) << keys->body;

  auto trace = testsupport::traceOf(l);
  EXPECT_GE(trace.pids.size(), 5u);  // peer, sink, relay, client, operator stand-in
  l.down();
  EXPECT_EQ(testsupport::leftovers(trace), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Peers, LabTopology, ::testing::Values(lab::PeerEngine::Kelvo, lab::PeerEngine::WireguardGo),
                         [](const auto& info) { return info.param == lab::PeerEngine::Kelvo ? "KelvoWg" : "WireguardGo"; });

// A lab whose owner died is swept: its namespaces with what still runs in them, its
// folders and sockets. A lab whose owner lives is left alone.
TEST(LabSweep, RemovesWhatLabsOfEndedProcessesLeftAndNothingElse) {
  if (auto why = testsupport::labUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto gone = base::systemRunner().start({.program = "true"}, {});
  ASSERT_TRUE(gone);
  pid_t dead = (*gone)->pid();
  (*gone)->wait();
  ASSERT_TRUE(testsupport::processGone(dead));
  std::string stale = "kelvo-lab-mac9-" + std::to_string(dead);
  std::string living = "kelvo-lab-mac9-" + std::to_string(::getpid());
  struct Cleanup {
    std::vector<std::string> ns;
    ~Cleanup() {
      for (const auto& n : ns) (void)base::systemRunner().run({.program = "ip", .args = {"netns", "del", n}});
    }
  } cleanup{{stale, living}};
  for (const auto& ns : {stale, living}) {
    ASSERT_TRUE(base::systemRunner().run({.program = "ip", .args = {"netns", "add", ns}}).ok());
  }
  // Something the dead lab left running in its namespace.
  auto sleeper = base::systemRunner().start({.program = "ip", .args = {"netns", "exec", stale, "sleep", "600"}}, {});
  ASSERT_TRUE(sleeper);
  std::string staleDir = std::string(lab::kLabRoot) + "/9-" + std::to_string(dead);
  std::string staleEtc = "/etc/netns/" + stale;
  std::string staleSock = "/var/run/wireguard/kls" + std::to_string(dead) + "z.sock";
  ASSERT_TRUE(base::mkdirAll(staleDir + "/work"));
  ASSERT_TRUE(base::mkdirAll(staleEtc));
  ASSERT_TRUE(base::mkdirAll("/var/run/wireguard"));
  ASSERT_TRUE(base::writeFileAtomic(staleEtc + "/resolv.conf", "nameserver 10.77.0.1\n", 0644));
  ASSERT_TRUE(base::writeFileAtomic(staleSock, "", 0600));

  // (A lab coming up in a parallel test sweeps too, so what this call itself reports is
  // not the point; what is left afterwards is.)
  (void)lab::sweepStale();
  std::string list = base::systemRunner().run({.program = "ip", .args = {"netns", "list"}}).output;
  EXPECT_FALSE(base::contains(list, stale + "\n") || base::contains(list, stale + " ")) << list;
  EXPECT_TRUE(base::contains(list, living)) << list;
  for (const auto& p : {staleDir, staleEtc, staleSock}) EXPECT_FALSE(base::exists(p)) << p;
  EXPECT_TRUE(base::pollUntil([&] { return testsupport::processGone((*sleeper)->pid()); }, 5s, 20ms));
  (*sleeper)->wait();
}

// The host's browser reaches a server on the Mac's loopback through the forward, on the
// same port number; the host's own loopback serves nothing else for it.
TEST(LabForward, HostLoopbackReachesTheMacsLoopbackOnTheSamePort) {
  if (auto why = testsupport::labUnavailable(); !why.empty()) GTEST_SKIP() << why;
  lab::Lab l;
  auto up = l.up();
  ASSERT_TRUE(up) << up.error().message();
  auto fwd = lab::Forwarder::listen(0);
  ASSERT_TRUE(fwd) << fwd.error().message();
  int port = (*fwd)->port();
  auto op = l.startOperator(port);
  ASSERT_TRUE(op) << op.error().message();
  ASSERT_EQ(*op, "http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE((*fwd)->start(l.mac));

  // Several at once, each answered whole.
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      auto r = http::fetch({.url = *op + "/api/client/keys", .headers = {{"Authorization", "Bearer kelvo-lab-session-token"}}});
      if (r && r->status == 200 && base::contains(r->body, "lab-key-1")) ++answered;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 4);

  // With nothing listening in the namespace, the host's caller gets a closed connection
  // rather than a hang.
  l.stopOperator();
  auto refused = http::fetch({.url = *op + "/api/client/keys", .timeout = 5s});
  EXPECT_FALSE(refused && refused->status == 200);
  (*fwd)->stop();
  auto after = http::fetch({.url = *op + "/api/client/keys", .timeout = 5s});
  EXPECT_FALSE(after);
}

}  // namespace
