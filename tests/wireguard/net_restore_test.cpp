// Default-route safety: the restore ladder step by step with exact vectors, and whole
// restores against the simulated Mac, with and without root.
#include <gtest/gtest.h>

#include <algorithm>

#include "macnet/fixture.h"
#include "net_fakes.h"
#include "support/fake_runner.h"
#include "wireguard/net_restore_internal.h"
#include "wireguard/net_routes.h"
#include "wireguard/net_state.h"
#include "wireguard/status.h"

using base::FakeRunner;
using wgtest::ScriptedRunner;
using V = std::vector<std::string>;

namespace {

// Builds the reply of "route -n get default" for the fake runner. An empty gw leaves out the
// gateway line, which is how a default bound straight to a tunnel interface reads; for example,
// routeGet("", "utun5") makes the first lookup in the split-halves test.
base::CommandResult routeGet(const std::string& gw, const std::string& iface) {
  std::string out = "   route to: default\ndestination: default\n       mask: default\n";
  if (!gw.empty()) out += "    gateway: " + gw + "\n";
  out += "  interface: " + iface + "\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";
  return FakeRunner::success(out);
}
// The reply of "route -n get default" when there is no default at all: exit 1 and "not in table".
// Tests queue it first so that the restore ladder starts from a lost default.
const base::CommandResult kNoRoute = FakeRunner::failure(1, "route: writing to routing socket: not in table\n");
const V kSplitDeletes{"route -n delete -inet 0.0.0.0/1", "route -n delete -inet 0/1",
                      "route -n delete -inet 128.0.0.0/1", "route -n delete -inet 128.0/1",
                      "route -n delete -inet6 ::/1",       "route -n delete -inet6 8000::/1"};

// Flattens the parts in order, so an expected log can be written as segments; one lookup,
// kSplitDeletes and one lookup give eight lines.
V concat(std::initializer_list<V> parts) {
  V out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Seeds the remembered gateway and interface directly, so a test can start the ladder with a saved
// pair without running a snapshot through the runner.
void setSavedDefault(wireguard::DarwinNet& net, std::string gw, std::string iface) {
  net.setSavedDefaultRoute(wireguard::darwinSavedDefault{std::move(gw), std::move(iface)});
}

// A default already on en0 needs no repair, so the single lookup is the whole command log.
TEST(DarwinDefaultRoute, ACleanTeardownOnlyLooks) {
  wireguard::DarwinNet net;
  ScriptedRunner r;
  r.on("route -n get default", routeGet("192.168.1.1", "en0"));
  EXPECT_TRUE(net.ensureDarwinDefaultRoute(false));
  EXPECT_EQ(r.lines(), V{"route -n get default"});
}

TEST(DarwinDefaultRoute, SplitHalvesLeftOnUtunAreClearedAndTheLadderStops) {
  wireguard::DarwinNet net;
  ScriptedRunner r;
  wgtest::LogCapture log;
  // Listed replies are used in turn. The first lookup sees the default on utun5 with no gateway,
  // so the six split deletes run. The second lookup then finds en0's physical default, and no
  // route is added.
  r.on("route -n get default", {routeGet("", "utun5"), routeGet("192.168.1.1", "en0")});
  EXPECT_TRUE(net.ensureDarwinDefaultRoute(false));
  EXPECT_EQ(r.lines(), concat({{"route -n get default"}, kSplitDeletes, {"route -n get default"}}));
  EXPECT_TRUE(log.has("wireguard: physical default visible after /1 clear (gw=192.168.1.1 iface=en0)"));
}

TEST(DarwinDefaultRoute, SavedGatewayComesBackAndASameDiscoveredPairIsNotTriedAgain) {
  wireguard::DarwinNet net;
  ScriptedRunner r;
  setSavedDefault(net, "192.168.1.1", "en0");
  // Discovery walks the interfaces that ifconfig reports as up. Only en0 and en1 are asked for a
  // router; lo0 and utun5 are not. en1 answers empty, and en0 answers the saved 192.168.1.1. That
  // is the same pair, so the add is not repeated.
  r.on("route -n get default", {kNoRoute, routeGet("192.168.1.1", "en0")});
  r.on("ifconfig -l -u", FakeRunner::success("lo0 en0 en1 utun5\n"));
  r.on("ipconfig getoption en0 router", FakeRunner::success("192.168.1.1\n"));
  r.on("ipconfig getoption en1 router", FakeRunner::success("\n"));
  // "File exists" on the add is taken as the default being present. The ladder goes on to clear
  // the halves and look again instead of failing.
  r.on("route -n add default 192.168.1.1",
       FakeRunner::failure(1, "route: writing to routing socket: File exists\nadd net default: gateway 192.168.1.1: File exists"));
  EXPECT_TRUE(net.ensureDarwinDefaultRoute(false));
  EXPECT_EQ(r.lines(), concat({{"route -n get default", "ifconfig -l -u", "ipconfig getoption en0 router",
                                "ipconfig getoption en1 router", "route -n add default 192.168.1.1"},
                               kSplitDeletes,
                               {"route -n get default"}}));
}

TEST(DarwinDefaultRoute, DhcpBounceIsTheLastRungAndBouncesOnlyWiFiEthernetOrUsb) {
  wireguard::DarwinNet net;
  ScriptedRunner r;
  wgtest::LogCapture log;
  setSavedDefault(net, "192.168.1.1", "en0");
  // The saved add fails as unreachable. The discovered en0 router is the same pair and is skipped,
  // so the DHCP bounce is reached. The final lookup reports a different router on en1, and the log
  // line quotes that pair.
  r.on("route -n get default", {kNoRoute, routeGet("192.168.50.1", "en1")});
  r.on("ifconfig -l -u", FakeRunner::success("en0\n"));
  r.on("ipconfig getoption en0 router", FakeRunner::success("192.168.1.1\n"));
  r.on("route -n add default 192.168.1.1", FakeRunner::failure(1, "route: writing to routing socket: Network is unreachable"));
  // Of these rows, the header is not a service, and "*USB Ethernet" carries the disabled asterisk.
  // "Thunderbolt Bridge" is neither Wi-Fi, Ethernet nor USB. That leaves Wi-Fi as the only
  // -setdhcp target, as the counts below check.
  r.on("networksetup -listallnetworkservices",
       FakeRunner::success("An asterisk (*) denotes that a network service is disabled.\n*USB Ethernet\n"
                           "Thunderbolt Bridge\nWi-Fi\n"));
  // -getinfo must report DHCP Configuration for a service to be bounced. A service set by hand is
  // skipped, as DhcpBounceLeavesAServiceConfiguredByHandAlone shows against the simulation.
  r.on("networksetup -getinfo Wi-Fi", FakeRunner::success("DHCP Configuration\n"));
  EXPECT_TRUE(net.ensureDarwinDefaultRoute(false));
  auto lines = r.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "route -n add default 192.168.1.1"), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return base::hasPrefix(l, "networksetup -setdhcp"); }), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "networksetup -setdhcp Wi-Fi"), lines.end());
  EXPECT_TRUE(log.has("wireguard: default restored after DHCP bounce (gw=192.168.50.1 iface=en1)"));
}

TEST(DarwinDefaultRoute, TheLadderEndsWithWgNeedsAdmin) {
  wireguard::DarwinNet net;
  ScriptedRunner r;
  r.on("route -n get default", kNoRoute);
  r.on("ifconfig -l -u", FakeRunner::failure(1, ""));
  r.on("networksetup -listallnetworkservices", FakeRunner::success("Thunderbolt Bridge\n"));
  // Every rung comes up empty here: no default, ifconfig fails so there are no candidates, and no
  // bounceable service. The result is a ToolError marked as needing admin, and its user message
  // becomes the last warning.
  auto noCandidate = net.restoreDarwinNetwork("", false);
  ASSERT_FALSE(noCandidate);
  const auto* te = noCandidate.error().is<wireguard::ToolError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Code, "wg_needs_admin");
  EXPECT_TRUE(te->NeedsAdmin);
  EXPECT_EQ(te->UserMessage, "No default route after disconnect. Click Emergency restore network (may need admin password).");
  EXPECT_EQ(te->Message, "no usable default route after WireGuard teardown");
  EXPECT_EQ(net.LastDarwinNetworkWarning(), te->UserMessage);

  // An add error that is remembered outranks the bounce's own failure.
  setSavedDefault(net, "192.168.1.1", "en0");
  // With a saved pair whose add fails as unreachable, the failure text is kept. It becomes Detail
  // and the tail of Message, and the user is asked for admin rights in different words than in the
  // no-candidate case.
  r.on("route -n add default 192.168.1.1", FakeRunner::failure(1, "route: writing to routing socket: Network is unreachable"));
  auto withAddError = net.ensureDarwinDefaultRoute(false);
  ASSERT_FALSE(withAddError);
  te = withAddError.error().is<wireguard::ToolError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->UserMessage,
            "Need admin rights to restore network. Click Emergency restore network and approve the password prompt.");
  EXPECT_EQ(te->Detail, "route add default 192.168.1.1: exit status 1 — route: writing to routing socket: Network is unreachable");
  EXPECT_EQ(te->Message, "failed to restore default route: " + te->Detail);

  // A bounce on its own fails up front when the only listed service is Thunderbolt Bridge.
  auto bounce = wireguard::bounceDarwinDHCP();
  ASSERT_FALSE(bounce);
  EXPECT_EQ(bounce.error().message(), "no Wi-Fi/Ethernet service found for DHCP bounce");

  // A restore that succeeds clears the warning.
  r.on("route -n get default", routeGet("192.168.1.1", "en0"));
  // The lookup now finds en0's default, so the restore succeeds, and the earlier warning is reset
  // to empty.
  EXPECT_TRUE(net.restoreDarwinNetwork("utun5", false));
  EXPECT_EQ(net.LastDarwinNetworkWarning(), "");
}

TEST(DarwinDefaultRoute, DhcpPromptQuotesHostileServiceNames) {
  struct Case {
    std::string service, script;
  };
  // The shell sees each name as one single-quoted word; the AppleScript string escapes
  // every quote and backslash of that command line.
  std::vector<Case> cases{
      {"Bob's Wi-Fi", R"(do shell script "networksetup -setdhcp 'Bob'\"'\"'s Wi-Fi'" with administrator privileges)"},
      {R"(Wi-Fi" & do shell script "id)",
       R"(do shell script "networksetup -setdhcp 'Wi-Fi\" & do shell script \"id'" with administrator privileges)"},
      {R"(Wi-Fi\" $(id))", R"(do shell script "networksetup -setdhcp 'Wi-Fi\\\" $(id)'" with administrator privileges)"},
  };
  // For each name, the direct networksetup -setdhcp fails with 14, so the bounce goes on to the
  // osascript prompt. Take "Bob's Wi-Fi": the shell form is 'Bob'"'"'s Wi-Fi', where the quote
  // ends, a double-quoted ' follows and the quote reopens. Inside the AppleScript string, each "
  // of that becomes \".
  for (const auto& c : cases) {
    ScriptedRunner r;
    r.on("networksetup -listallnetworkservices", FakeRunner::success(c.service + "\n"));
    r.on("networksetup -getinfo " + c.service, FakeRunner::success("DHCP Configuration\nIP address: 192.168.1.23\n"));
    r.on("networksetup -setdhcp " + c.service, FakeRunner::failure(14, "** Error: Operation not permitted."));
    auto res = wireguard::bounceDarwinDHCP();
    // The prompt ran last, yet the returned error is still the direct networksetup failure with
    // its exit status 14.
    ASSERT_FALSE(res) << "the networksetup failure stays the result";
    EXPECT_EQ(res.error().message(), "setdhcp " + c.service + ": exit status 14 — ** Error: Operation not permitted.");
    EXPECT_EQ(r.vectors().back(), (V{"/usr/bin/osascript", "-e", c.script})) << c.service;
  }
}

TEST(DarwinDefaultRoute, SnapshotKeepsOnlyPhysicalDefaults) {
  wireguard::DarwinNet net;
  ScriptedRunner r;
  // Three snapshots meet three replies: en0's default, one on utun5, and no route. Only the
  // physical pair is kept, so the later two leave the first in place.
  r.on("route -n get default", {routeGet("192.168.1.1", "en0"), routeGet("10.8.0.1", "utun5"), kNoRoute});
  for (int i = 0; i < 3; ++i) net.snapshotDarwinDefaultRoute();
  auto st = net.state();
  ASSERT_TRUE(st.savedDefaultRoute);
  EXPECT_EQ(st.savedDefaultRoute->Gateway, "192.168.1.1");
  EXPECT_EQ(st.savedDefaultRoute->Iface, "en0");
}

// ----- against the simulated Mac ------------------------------------------------------

void dropDefault(macnet::SimMac& mac) {
  mac.edit([](macnet::State& s) {
    std::erase_if(s.routes, [](const macnet::Route& r) { return r.dest == "0.0.0.0/0"; });
  });
}

TEST(DarwinRestoreSim, LostDefaultComesBackFromSavedThenDiscoveredThenDhcp) {
  {
    wireguard::DarwinNet net;
    macnet::SimMac mac;
    auto before = mac.routeLines();
    net.snapshotDarwinDefaultRoute();
    dropDefault(mac);
    ASSERT_TRUE(net.restoreDarwinNetwork("", false));
    auto after = mac.routeLines();
    EXPECT_NE(std::find(after.begin(), after.end(), "0.0.0.0/0 192.168.1.1 en0"), after.end());
  }
  {
    // The router moved: the saved gateway is off-link now, ipconfig knows the new one.
    wireguard::DarwinNet net;
    macnet::SimMac mac;
    setSavedDefault(net, "10.99.0.1", "en0");
    dropDefault(mac);
    ASSERT_TRUE(net.ensureDarwinDefaultRoute(false));
    auto lines = mac.commandLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "user: route -n add default 192.168.1.1"), lines.end());
    EXPECT_EQ(wireguard::parseDarwinDefaultRoute().Gateway, "192.168.1.1");
  }
  {
    wireguard::DarwinNet net;
    macnet::SimMac mac;
    dropDefault(mac);
    // An ipconfig fault leaves discovery with no router, so only the DHCP bounce can bring en0's
    // default back.
    mac.edit([](macnet::State& s) { s.faults.push_back({.tool = "ipconfig", .output = "", .code = 1}); });
    ASSERT_TRUE(net.ensureDarwinDefaultRoute(false));
    auto d = wireguard::parseDarwinDefaultRoute();
    EXPECT_EQ(d.Gateway, "192.168.1.1") << "DHCP on the USB LAN service brings en0's router back";
    EXPECT_EQ(d.Iface, "en0");
  }
}

TEST(DarwinRestoreSim, WithoutRootSudoRestoresAndThePromptOnlyWhereAllowed) {
  wireguard::DarwinNet net;
  macnet::SimMac mac;
  auto before = mac.routeLines();
  net.snapshotDarwinDefaultRoute();
  // Without root, with both /1 halves on utun5 and en0's default gone, each route change has to go
  // through sudo -n. The comparison uses multisets because the order of the route lines may
  // differ.
  mac.edit([](macnet::State& s) {
    s.root = false;
    s.routes.push_back({"inet", "0.0.0.0/1", "utun5", false, "en1", "USc", ""});
    s.routes.push_back({"inet", "128.0.0.0/1", "utun5", false, "en1", "USc", ""});
    std::erase_if(s.routes, [](const macnet::Route& r) { return r.dest == "0.0.0.0/0" && r.iface == "en0"; });
  });
  ASSERT_TRUE(net.restoreDarwinNetwork("", false));
  auto after = mac.routeLines();
  EXPECT_EQ(std::multiset(after.begin(), after.end()), std::multiset(before.begin(), before.end()));
  auto lines = mac.commandLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "sudo: route -n add default 192.168.1.1"), lines.end());

  // sudo refused, networksetup refused and the user cancels the DHCP prompt: the
  // restore without the prompt gives up, and never asks for a route.
  mac.clearLog();
  // Now sudo is refused, the prompt is declined, and a direct -setdhcp fails as the user. The
  // non-emergency restore must fail with a ToolError and a warning, and it must not show an
  // osascript prompt for any route command.
  mac.edit([](macnet::State& s) {
    s.sudoAllowed = false;
    s.promptApproved = false;
    s.faults.push_back({.tool = "networksetup", .match = "-setdhcp", .output = "** Error: Operation not permitted.",
                        .code = 14, .as = macnet::Elevation::User});
    s.routes.push_back({"inet", "0.0.0.0/1", "utun5", false, "en1", "USc", ""});
    std::erase_if(s.routes, [](const macnet::Route& r) { return r.dest == "0.0.0.0/0" && r.iface == "en0"; });
  });
  auto refused = net.restoreDarwinNetwork("", false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().is<wireguard::ToolError>(), nullptr);
  EXPECT_FALSE(net.LastDarwinNetworkWarning().empty());
  for (const auto& l : mac.commandLines()) {
    EXPECT_FALSE(base::hasPrefix(l, "user: osascript") && base::contains(l, "route")) << l;
  }

  // The emergency restore may show the prompt, and the user approves it.
  mac.edit([](macnet::State& s) { s.promptApproved = true; });
  // The emergency restore may prompt. One approved osascript run does the whole repair, the
  // default add is logged as "prompt:", and the warning is cleared.
  ASSERT_TRUE(net.RestoreDarwinNetwork());
  after = mac.routeLines();
  EXPECT_EQ(std::multiset(after.begin(), after.end()), std::multiset(before.begin(), before.end()));
  lines = mac.commandLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "prompt: route -n add default 192.168.1.1"), lines.end());
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return base::hasPrefix(l, "user: osascript"); }), 1)
      << "one prompt for the whole restore:\n" << base::join(lines, "\n");
  EXPECT_EQ(net.LastDarwinNetworkWarning(), "");
}

TEST(DarwinRestoreSim, EmergencyRestoreSweepsTrackedRoutesAndEveryUtun) {
  wireguard::DarwinNet net;
  macnet::SimMac mac;
  auto before = mac.routeLines();
  for (const char* u : {"utun0", "utun5", "utun15"}) mac.addUtun(u);
  mac.edit([](macnet::State& s) {
    for (const char* u : {"utun0", "utun5", "utun15"}) {
      s.routes.push_back({"inet", "10.66.0.0/16", u, false, u, "USc", ""});
      s.routes.push_back({"inet6", "fd66::/64", u, false, u, "USc", ""});
    }
    s.routes.push_back({"inet", "0.0.0.0/1", "utun5", false, "utun5", "USc", ""});
    s.routes.push_back({"inet", "128.0.0.0/1", "utun5", false, "utun5", "USc", ""});
    s.routes.push_back({"inet", "10.50.0.0/16", "utun5", false, "utun5", "USc", ""});
  });
  {
    // Records these destinations as tracked on utun5. The final check shows that the emergency
    // restore leaves this record untouched.
    net.setTracked({"0.0.0.0/1", "128.0.0.0/1", "10.50.0.0/16"}, "utun5");
  }
  ASSERT_TRUE(net.RestoreDarwinNetwork());
  auto after = mac.routeLines();
  EXPECT_EQ(std::multiset(after.begin(), after.end()), std::multiset(before.begin(), before.end()));
  for (const auto& r : mac.state().routes) EXPECT_FALSE(base::hasPrefix(r.iface, "utun")) << r.dest << " " << r.iface;
  EXPECT_EQ(net.state().trackedIface, "utun5") << "the emergency restore leaves the bookkeeping to clearNetDarwin";
}

TEST(DarwinRestoreSim, EmergencySweepKeepsThePhysicalIPv6DefaultBesideASystemUtunsOwn) {
  wireguard::DarwinNet net;
  macnet::SimMac mac;
  mac.addUtun("utun0");
  mac.edit([](macnet::State& s) {
    // en0's IPv6 default, and a system utun's own scoped one of the same destination.
    s.routes.push_back({"inet6", "::/0", "fe80::1%en0", true, "en0", "UGc", ""});
    // Two ::/0 entries that differ only in interface. The sweep deletes by interface, so utun0's
    // entry goes and en0's stays.
    s.routes.push_back({"inet6", "::/0", "fe80::%utun0", true, "utun0", "UGcIg", ""});
  });
  ASSERT_TRUE(net.RestoreDarwinNetwork());
  auto v6 = mac.routeLines("inet6");
  EXPECT_NE(std::ranges::find(v6, "::/0 fe80::1%en0 en0"), v6.end()) << base::join(v6, "\n");
  EXPECT_EQ(std::ranges::find(v6, "::/0 fe80::%utun0 utun0"), v6.end()) << base::join(v6, "\n");
}

TEST(DarwinRestoreSim, DhcpBounceLeavesAServiceConfiguredByHandAlone) {
  wireguard::DarwinNet net;
  macnet::SimMac mac;
  dropDefault(mac);
  mac.edit([](macnet::State& s) {
    // Marks only the USB LAN service as configured by hand. Together with the ipconfig fault this
    // forces the bounce, which must skip that service, log the skip, leave it manual, and bounce
    // Wi-Fi once.
    for (auto& svc : s.services) svc.manual = svc.name == "USB 10/100/1000 LAN";
    s.faults.push_back({.tool = "ipconfig", .output = "", .code = 1});
  });
  wgtest::LogCapture log;
  (void)net.ensureDarwinDefaultRoute(false);
  auto lines = mac.commandLines();
  EXPECT_EQ(std::ranges::count(lines, "user: networksetup -setdhcp USB 10/100/1000 LAN"), 0)
      << base::join(lines, "\n");
  EXPECT_EQ(std::ranges::count(lines, "user: networksetup -setdhcp Wi-Fi"), 1) << base::join(lines, "\n");
  EXPECT_TRUE(log.has("wireguard: DHCP bounce: skipping \"USB 10/100/1000 LAN\" (Manual Configuration)"));
  for (const auto& svc : mac.state().services) {
    if (svc.name == "USB 10/100/1000 LAN") {
      EXPECT_TRUE(svc.manual) << "still configured by hand";
    }
  }
}

TEST(DarwinRestoreSim, HostileServiceNamesReachNetworksetupWhole) {
  wireguard::DarwinNet net;
  macnet::SimMac mac;
  // Service names full of shell syntax. Each must reach networksetup as one argument through the
  // prompt, because the direct -setdhcp is made to fail for the user.
  std::vector<std::string> names{"Bob's Wi-Fi", R"(Wi-Fi" & do shell script "touch /tmp/kelvo-pwned)",
                                 R"(USB \" $(id) `id`; id)"};
  mac.edit([&](macnet::State& s) {
    s.services.clear();
    for (const auto& n : names) s.services.push_back({n, true, "en0", {}, {}});
    s.faults.push_back({.tool = "networksetup", .match = "-setdhcp", .output = "** Error: Operation not permitted.",
                        .code = 14, .as = macnet::Elevation::User});
  });
  auto res = wireguard::bounceDarwinDHCP();
  ASSERT_FALSE(res);
  auto log = mac.state().log;
  std::vector<std::string> prompted;
  for (const auto& e : log) {
    // An "sh" entry in the simulation's log would mean part of a name ran as its own command
    // instead of staying inside the quoted argument.
    EXPECT_NE(e.tool, "sh") << "shell syntax reached the shell unquoted: " << e.args.back();
    // Prompted networksetup runs must carry exactly -setdhcp and the name, and succeed. Collected
    // in order, they must equal the listed names byte for byte.
    if (e.tool == "networksetup" && e.as == "prompt") {
      ASSERT_EQ(e.args.size(), 2u);
      EXPECT_EQ(e.code, 0);
      prompted.push_back(e.args[1]);
    }
  }
  EXPECT_EQ(prompted, names);
}

}  // namespace
