// The tunnel manager with real packets: the client namespace plays the Mac (en0, its
// default route, the macOS tools stand-in's namespace back end), the embedded tunnel runs
// in this process on a real TUN device there, and its datagrams go through a UDP relay on
// 127.0.0.1:9000 to a WireGuard peer in a second namespace. And `wg show` on a live
// interface, parsed from the tool's own output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "support/netns.h"
#include "../wgengine/lab.h"
#include "base/env.h"
#include "base/strings.h"
#include "macnet/fixture.h"
#include "net_fakes.h"
#include "wireguard/manager.h"
#include "wireguard/manager_internal.h"
#include "wireguard/userspace.h"

using V = std::vector<std::string>;

namespace {

V sortedRoutes(wgtest::Lab& lab, const char* family) {
  V out = base::splitLines(base::trimSpace(lab.must({"ip", "-n", lab.client, family, "route", "show", "table", "main"})));
  std::sort(out.begin(), out.end());
  return out;
}

std::string resolvConf(const std::string& ns) {
  return base::readFile("/etc/netns/" + ns + "/resolv.conf").value_or("");
}

class NetnsResolvCleanup {
 public:
  explicit NetnsResolvCleanup(std::string ns) : ns_(std::move(ns)) {}
  ~NetnsResolvCleanup() {
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + ns_, ec);
  }

 private:
  std::string ns_;
};

TEST(TunnelLab, EmbeddedTunnelThroughTheRelayAndBackToTheSameNetwork) {
  if (auto why = wgtest::labUnavailable(); !why.empty()) GTEST_SKIP() << why;
  wgtest::Lab lab;
  NetnsResolvCleanup cleanup(lab.client);
  // The client namespace is the Mac: its LAN interface is en0, the default route beyond it.
  lab.must({"ip", "-n", lab.client, "link", "set", "vc", "down"});
  lab.must({"ip", "-n", lab.client, "link", "set", "vc", "name", "en0"});
  lab.must({"ip", "-n", lab.client, "link", "set", "en0", "up"});
  lab.must({"ip", "-n", lab.client, "route", "add", "default", "via", "198.51.100.2", "dev", "en0"});

  lab.serverDaemon = lab.startEngine(wgtest::Engine::Ours, lab.server, lab.serverIf);
  lab.configure(lab.server, lab.serverIf, lab.serverKey, 51821, lab.pubkey(lab.clientKey), "10.77.0.1/32", "");
  lab.address(lab.server, lab.serverIf, "10.77.0.2/24");
  wgtest::Running* relay =
      lab.startIn(lab.client, {"python3", wgtest::netlabScript(), "relay", "127.0.0.1:9000", "198.51.100.2:51821"});
  ASSERT_TRUE(relay && relay->waitFor("listening", std::chrono::seconds(10)));

  macnet::State model = macnet::defaultMac();
  model.backend = macnet::Backend::Netns;
  model.netns = lab.client;
  model.ifaces = {{.name = "en0", .router = "198.51.100.2", .dhcpAddr = "198.51.100.1"}};
  macnet::SimMac mac(model);
  // The Mac's own DNS, written out before anything changes.
  ASSERT_TRUE(base::runner().run({.program = "networksetup",
                                  .args = {"-setdnsservers", "USB 10/100/1000 LAN", "198.51.100.53"}}).ok());
  V v4Before = sortedRoutes(lab, "-4"), v6Before = sortedRoutes(lab, "-6");
  std::string resolvBefore = resolvConf(lab.client);
  ASSERT_TRUE(base::contains(resolvBefore, "nameserver 198.51.100.53\n")) << resolvBefore;

  testsupport::EnterNetns inside(lab.client);
  ASSERT_TRUE(inside.entered());
  base::ScopedEnv env;
  env.set("KELVOTURN_WORKDIR", lab.dir.file("work"));
  wireguard::Manager m;
  // Whatever fails below, no tunnel outlives the test (it goes before the namespace does).
  struct StopTunnel {
    wireguard::Userspace& us;
    ~StopTunnel() { (void)us.stopUserspace(); }
  } stopTunnel{wireguard::ManagerTestAccess::userspace(m)};
  std::string conf = "[Interface]\nPrivateKey = " + lab.clientKey +
                     "\nAddress = 10.77.0.1/24\nDNS = 10.77.0.53\nMTU = 1420\n\n[Peer]\nPublicKey = " +
                     lab.pubkey(lab.serverKey) + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 127.0.0.1:9000\n";
  ASSERT_TRUE(m.WriteConfig("lab key", conf));
  auto up = m.UpWithOptions({.Mode = wireguard::TunnelMode::Embedded, .FreeTurnRunning = true});
  ASSERT_TRUE(up) << up.error().message();
  auto st = m.Status();
  ASSERT_EQ(st.Interface, "utun0");

  std::string link = lab.must({"ip", "-n", lab.client, "addr", "show", "dev", "utun0"});
  EXPECT_TRUE(base::contains(link, "mtu 1200 ")) << link;
  EXPECT_TRUE(base::contains(link, "inet 10.77.0.1/24")) << link;
  V v4 = sortedRoutes(lab, "-4");
  for (const char* half : {"0.0.0.0/1 dev utun0", "128.0.0.0/1 dev utun0"}) {
    EXPECT_TRUE(std::ranges::any_of(v4, [&](const std::string& l) { return base::hasPrefix(l, half); }))
        << base::join(v4, "\n");
  }
  EXPECT_TRUE(base::contains(resolvConf(lab.client), "nameserver 10.77.0.53\n")) << resolvConf(lab.client);

  ASSERT_TRUE(lab.ping(lab.client, "10.77.0.2", 15)) << "no answer through the tunnel";
  st = m.Status();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.Backend, "userspace");
  EXPECT_EQ(st.Endpoint, "127.0.0.1:9000");
  EXPECT_GT(st.TransferRx, 0);
  EXPECT_GT(st.TransferTx, 0);
  EXPECT_TRUE(base::hasSuffix(st.LatestHand, "s ago")) << st.LatestHand;

  auto down = m.Down();
  EXPECT_TRUE(down) << down.error().message();
  // (Status may still see other WireGuard interfaces through `wg show`: the sockets folder
  // is shared with the peer's namespace.)
  EXPECT_FALSE(wireguard::ManagerTestAccess::userspace(m).userspaceActive());
  EXPECT_EQ(m.Status().Backend, "");
  EXPECT_EQ(sortedRoutes(lab, "-4"), v4Before);
  EXPECT_EQ(sortedRoutes(lab, "-6"), v6Before);
  EXPECT_EQ(resolvConf(lab.client), resolvBefore);
  EXPECT_FALSE(base::contains(lab.must({"ip", "-n", lab.client, "-o", "link", "show"}), "utun"));
}

// The external path reads live figures from `wg show`: here wireguard-go's interface with
// a few MiB through it, compared with the exact counters the same tool prints.
TEST(TunnelLab, WgShowOfALiveInterfaceIsParsed) {
  if (auto why = wgtest::labUnavailable(); !why.empty()) GTEST_SKIP() << why;
  wgtest::Lab lab;
  lab.standardPair(wgtest::Engine::WireguardGo, wgtest::Engine::Ours);
  lab.tcpTransfer(lab.client, lab.server, "10.77.0.2", 3 << 20);

  base::ScopedEnv env;
  env.set("KELVOTURN_WORKDIR", lab.dir.file("work"));
  wireguard::Manager m;
  ASSERT_TRUE(m.WriteConfig(lab.clientIf, "[Interface]\n"));
  auto st = m.Status();
  V exact = base::fields(lab.must({"wg", "show", lab.clientIf, "transfer"}));
  ASSERT_EQ(exact.size(), 3u);
  double rx = std::strtod(exact[1].c_str(), nullptr), tx = std::strtod(exact[2].c_str(), nullptr);

  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.Interface, lab.clientIf);
  EXPECT_EQ(st.Endpoint, "198.51.100.2:51821");
  // wg prints "Now" within a second of the handshake.
  EXPECT_TRUE(st.LatestHand == "Now" || base::hasSuffix(st.LatestHand, " ago")) << st.LatestHand;
  // Two decimals of the printed unit: within half a hundredth of a MiB (or KiB).
  EXPECT_GT(tx, 3 << 20);
  EXPECT_NEAR(static_cast<double>(st.TransferTx), tx, 0.006 * 1048576);
  EXPECT_GT(st.TransferRx, 0);
  EXPECT_NEAR(static_cast<double>(st.TransferRx), rx, rx >= 1048576 ? 0.006 * 1048576 : 0.006 * 1024 + 1);
}

}  // namespace
