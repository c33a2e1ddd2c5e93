// The tunnel interface: the exact order of an apply, the MTU cap, rollback, clear, and a
// whole full tunnel applied and cleared on the simulated Mac.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "macnet/fixture.h"
#include "net_fakes.h"
#include "support/fake_runner.h"
#include "wireguard/net_iface_internal.h"
#include "wireguard/net_restore_internal.h"
#include "wireguard/net_state.h"

using base::FakeRunner;
using wgtest::ScriptedRunner;
using V = std::vector<std::string>;

namespace {

// The config covers both address families with full-tunnel routes, an MTU above the 1200 cap, and
// a DNS list that mixes an address with a domain.
wireguard::ParsedConf fullTunnel() {
  wireguard::ParsedConf c;
  c.Addresses = {"10.8.0.2/24", "fd00::2/64"};
  c.DNS = {"10.8.0.1", "vpn.example"};
  c.MTU = 1420;
  c.AllowedIPs = {"0.0.0.0/0", "::/0"};
  return c;
}

V tracked(wireguard::DarwinNet& net) { return net.state().trackedRoutes; }

// The default route is read first. Both spellings of every half route are then deleted, and
// netstat sweeps both families before the addresses, MTU, link, routes and DNS are set. The IPv4
// address is given with its prefix and again as its destination; the IPv6 one has no prefix
// length. ::/0 becomes two reject routes to ::1 rather than going through the tunnel.
TEST(DarwinIface, FullTunnelApplyRunsItsStepsInOrder) {
  wireguard::DarwinNet net;
  ScriptedRunner r;
  wgtest::LogCapture log;
  r.on("route -n get default", FakeRunner::success("    gateway: 192.168.1.1\n  interface: en0\n"));
  r.on("networksetup -listallnetworkservices", FakeRunner::success("Wi-Fi\n"));
  // This add fails with "File exists", yet the apply succeeds and the route is still tracked: a
  // route that is already there counts as added.
  r.on("route -n add -inet 128.0.0.0/1 -interface utun5",
       FakeRunner::failure(1, "route: writing to routing socket: File exists\nadd net 128.0.0.0/1: gateway utun5: File exists"));
  ASSERT_TRUE(net.applyNetConfig("utun5", fullTunnel()));
  EXPECT_EQ(r.lines(), (V{"route -n get default",
                          "route -n delete -inet 0.0.0.0/1", "route -n delete -inet 0/1",
                          "route -n delete -inet 128.0.0.0/1", "route -n delete -inet 128.0/1",
                          "route -n delete -inet6 ::/1", "route -n delete -inet6 8000::/1",
                          "netstat -nr -f inet", "netstat -nr -f inet6",
                          "ifconfig utun5 inet 10.8.0.2/24 10.8.0.2 alias",
                          "ifconfig utun5 inet6 fd00::2 alias",
                          "ifconfig utun5 mtu 1200",
                          "ifconfig utun5 up",
                          "route -n add -inet 0.0.0.0/1 -interface utun5",
                          "route -n add -inet 128.0.0.0/1 -interface utun5",
                          "route -n add -inet6 ::/1 ::1 -reject",
                          "route -n add -inet6 8000::/1 ::1 -reject",
                          "networksetup -listallnetworkservices",
                          "networksetup -getdnsservers Wi-Fi",
                          "networksetup -getsearchdomains Wi-Fi",
                          "networksetup -setdnsservers Wi-Fi 10.8.0.1"}));
  // The IPv6 reject halves are tracked too, so a clear removes them with the IPv4 halves.
  EXPECT_EQ(tracked(net), (V{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));
  EXPECT_TRUE(log.has("wireguard: darwin/amd64: capping MTU 1420 → 1200 (TURN path MTU)"));
  EXPECT_TRUE(log.has("wireguard: darwin/amd64: skipping IPv6 full-tunnel route ::/0 (avoid IPv6 blackhole)"));
}

TEST(DarwinIface, MtuIsCappedForTheTurnPath) {
  struct Case {
    int in, out;
    bool logged;
  };
  // Values above 1200 are capped and logged; 1200 and below are kept silently. Zero or a negative
  // value is treated as unset and becomes 1200, with a log line.
  for (const auto& c : std::vector<Case>{{1420, 1200, true}, {1200, 1200, false}, {1000, 1000, false}, {0, 1200, true},
                                         {-5, 1200, true}}) {
    wgtest::LogCapture log;
    EXPECT_EQ(wireguard::effectiveDarwinMTU(c.in), c.out) << c.in;
    EXPECT_EQ(log.anyContains("capping MTU"), c.logged) << c.in;
  }
}

TEST(DarwinIface, AddressErrorsStopTheApply) {
  wireguard::DarwinNet net;
  ScriptedRunner r;
  wireguard::ParsedConf c;
  // With no Address= lines the apply fails before running any command.
  auto none = net.applyNetConfig("utun5", c);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "config has no Address= lines");
  EXPECT_TRUE(r.lines().empty());

  c.Addresses = {"vpn.example"};
  auto bad = net.applyNetConfig("utun5", c);
  ASSERT_FALSE(bad);
  // A hostname is rejected as an address.
  EXPECT_EQ(bad.error().message(), "invalid address \"vpn.example\"");

  c.Addresses = {"fd00::2/64"};
  r.on("ifconfig utun5 inet6 fd00::2 alias", FakeRunner::failure(1, "ifconfig: ioctl (SIOCAIFADDR): Operation not permitted\n"));
  auto refused = net.applyNetConfig("utun5", c);
  ASSERT_FALSE(refused);
  // The error gives the tool, the family, the exit status and the trimmed output, and no route is
  // tracked afterwards.
  EXPECT_EQ(refused.error().message(), "ifconfig inet6: exit status 1 — ifconfig: ioctl (SIOCAIFADDR): Operation not permitted");
  EXPECT_TRUE(tracked(net).empty());
}

TEST(DarwinIface, ClearFallsBackToTheTrackedInterface) {
  wireguard::DarwinNet net;
  ScriptedRunner r;
  r.on("route -n get default", FakeRunner::success("    gateway: 192.168.1.1\n  interface: en0\n"));
  wireguard::ParsedConf c;
  c.Addresses = {"10.8.0.2/24"};
  // The list holds a duplicate, the short form "0/0", and a half route that the expansion of "0/0"
  // also yields.
  c.AllowedIPs = {"10.50.0.0/16", "0/0", "0.0.0.0/1", "10.50.0.0/16"};
  net.setTracked({"10.50.0.0/16"}, "utun7");
  // With no interface given, the clear uses the tracked utun7 to remove the address and sweep
  // routes, then empties the tracked routes and interface.
  ASSERT_TRUE(net.clearNetDarwin("", c));
  auto lines = r.lines();
  EXPECT_NE(std::ranges::find(lines, "ifconfig utun7 inet 10.8.0.2 -alias"), lines.end());
  EXPECT_NE(std::ranges::find(lines, "netstat -nr -f inet"), lines.end());
  EXPECT_TRUE(tracked(net).empty());
  EXPECT_EQ(net.state().trackedIface, "");

  // Neither given nor tracked: routes by destination only, no sweep, no address removal.
  r.clear();
  // The tracked interface was emptied by the first clear, so no interface is known now.
  ASSERT_TRUE(net.clearNetDarwin("", c));
  for (const auto& l : r.lines()) {
    EXPECT_FALSE(base::hasPrefix(l, "ifconfig") || base::hasPrefix(l, "netstat") || base::contains(l, "-interface")) << l;
  }
  EXPECT_EQ(wireguard::expandDarwinClearRoutes(c.AllowedIPs), (V{"10.50.0.0/16", "0.0.0.0/1", "128.0.0.0/1"}));
  // ::/0 becomes ::/1 and 8000::/1; the empty entry is dropped, the repeated 8000::/1 is dropped,
  // and fd00::/64 is kept.
  EXPECT_EQ(wireguard::expandDarwinClearRoutes({"::/0", "", "8000::/1", "fd00::/64"}), (V{"::/1", "8000::/1", "fd00::/64"}));
}

// ----- against the simulated Mac ------------------------------------------------------

struct Snapshot {
  // A multiset, so identical route lines still count each time. Each line is prefixed with its
  // family.
  std::multiset<std::string> routes;
  std::vector<std::pair<V, V>> services;  // dns, search
};

// Captures the routes of both families and each service's servers and search domains, for
// comparison before and after.
Snapshot snapshot(const macnet::SimMac& mac) {
  Snapshot s;
  for (const char* fam : {"inet", "inet6"}) {
    for (const auto& l : mac.routeLines(fam)) s.routes.insert(std::string(fam) + " " + l);
  }
  for (const auto& svc : mac.state().services) s.services.emplace_back(svc.dns, svc.search);
  return s;
}

TEST(DarwinIfaceSim, FullTunnelAppliedAndClearedLeavesTheMacAsItWas) {
  wireguard::DarwinNet net;
  macnet::SimMac mac;
  mac.addUtun("utun5");
  auto before = snapshot(mac);
  auto conf = fullTunnel();

  ASSERT_TRUE(net.applyNetConfig("utun5", conf));
  auto st = mac.state();
  const auto* utun = st.iface("utun5");
  ASSERT_NE(utun, nullptr);
  EXPECT_TRUE(utun->up);
  EXPECT_EQ(utun->mtu, 1200);
  ASSERT_EQ(utun->inet.size(), 1u);
  EXPECT_EQ(utun->inet[0].ip, "10.8.0.2");
  ASSERT_EQ(utun->inet6.size(), 1u);
  EXPECT_EQ(utun->inet6[0].ip, "fd00::2");
  auto routes = mac.routeLines();
  // The IPv4 halves go through utun5. Being longer prefixes than /0, they carry the traffic while
  // the default entry stays on en0.
  EXPECT_NE(std::ranges::find(routes, "0.0.0.0/1 utun5 utun5"), routes.end());
  EXPECT_NE(std::ranges::find(routes, "128.0.0.0/1 utun5 utun5"), routes.end());
  // IPv6 goes neither into the tunnel nor around it: both halves are refused.
  for (const auto& l : mac.routeLines("inet6")) EXPECT_FALSE(base::hasPrefix(l, "::/0")) << l;
  auto v6 = mac.routeLines("inet6");
  // The IPv6 halves go to ::1 on lo0, and the check below requires the reject flag "R" on both.
  EXPECT_NE(std::ranges::find(v6, "::/1 ::1 lo0"), v6.end()) << base::join(v6, "\n");
  EXPECT_NE(std::ranges::find(v6, "8000::/1 ::1 lo0"), v6.end()) << base::join(v6, "\n");
  for (const auto& r : st.routes) {
    if (r.dest == "::/1" || r.dest == "8000::/1") {
      EXPECT_TRUE(base::contains(r.flags, "R")) << r.dest << " " << r.flags;
    }
  }
  // The default entry stays en0's; the halves over it carry the traffic.
  EXPECT_EQ(wireguard::parseDarwinDefaultRoute().Iface, "en0");
  for (const auto& svc : st.services) {
    EXPECT_EQ(svc.dns, svc.enabled ? V{"10.8.0.1"} : V{}) << svc.name;
  }

  ASSERT_TRUE(net.clearNetConfig("utun5", &conf));
  auto after = snapshot(mac);
  // After the clear, routes and DNS equal the snapshot taken before the apply, and the default
  // route is intact.
  EXPECT_EQ(after.routes, before.routes);
  EXPECT_EQ(after.services, before.services);
  auto d = wireguard::parseDarwinDefaultRoute();
  EXPECT_EQ(d.Gateway, "192.168.1.1");
  EXPECT_EQ(d.Iface, "en0");
  EXPECT_TRUE(mac.state().iface("utun5")->inet.empty());
}

TEST(DarwinIfaceSim, AFailedApplyRollsBack) {
  // Runs once for a split tunnel and once for a full tunnel. Each time the second route add fails,
  // after the first route, the address and the link are already set.
  for (bool full : {false, true}) {
    wireguard::DarwinNet net;
    macnet::SimMac mac;
    mac.addUtun("utun5");
    auto before = snapshot(mac);
    wireguard::ParsedConf conf;
    conf.Addresses = {"10.8.0.2/24"};
    conf.DNS = {"10.8.0.1"};
    conf.AllowedIPs = full ? V{"0.0.0.0/0"} : V{"10.50.0.0/16", "10.60.0.0/16"};
    std::string failing = full ? "128.0.0.0/1" : "10.60.0.0/16";
    mac.edit([&](macnet::State& s) {
      s.faults.push_back({.tool = "route", .match = "add -inet " + failing, .output = "route: writing to routing socket: No buffer space available"});
    });
    auto res = net.applyNetConfig("utun5", conf);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "route add " + failing + ": exit status 1 — route: writing to routing socket: No buffer space available");
    auto after = snapshot(mac);
    // The addresses stay (the tunnel removes the whole device); everything else is back.
    after.routes.erase("inet 10.8.0.2/32 10.8.0.2 utun5");
    EXPECT_EQ(after.routes, before.routes) << (full ? "full" : "split");
    EXPECT_EQ(after.services, before.services);
    EXPECT_EQ(wireguard::parseDarwinDefaultRoute().Iface, "en0");
    // Nothing remains tracked after the rollback.
    EXPECT_TRUE(tracked(net).empty());
  }
}

}  // namespace
