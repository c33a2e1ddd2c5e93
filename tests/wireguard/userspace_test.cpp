// The embedded tunnel with real TUN devices and our engine, in a namespace of its own,
// against a simulated Mac: refusals before anything is created, the MTU cap, Table = off,
// the failure teardown, a start over a running tunnel, stop, and the statistics.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "wgengine/tun.h"
#include "tunnel_fixture.h"
#include "wireguard/status.h"
#include "wireguard/userspace.h"
#include "wireguard/userspace_internal.h"

using wgtest::ConfOptions;
using wgtest::TunnelTest;
using V = std::vector<std::string>;

namespace {

// Substring match on each line, so a fragment such as "route -n get default" is found whatever the
// rest of the logged command or route line holds.
bool anyLineHas(const V& lines, const std::string& part) {
  return std::ranges::any_of(lines, [&](const std::string& l) { return base::contains(l, part); });
}

// The second argument tells whether the relay is running. A null config fails with a plain error.
// A loopback endpoint with the relay down gives a ToolError coded wg_freeturn_down. The same
// loopback endpoint passes once the relay is up.
TEST(UserspacePreconditions, LoopbackEndpointNeedsTheRelayRunning) {
  EXPECT_EQ(wireguard::checkUserspacePreconditions(nullptr, true).error().message(), "nil WireGuard config");
  wireguard::ParsedConf conf;
  conf.Endpoint = "127.0.0.1:9000";
  auto refused = wireguard::checkUserspacePreconditions(&conf, false);
  ASSERT_FALSE(refused);
  const auto* te = refused.error().is<wireguard::ToolError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Code, "wg_freeturn_down");
  EXPECT_EQ(te->UserMessage, "Kelvo Vodo tunnel is not running. Start the Kelvo Vodo tunnel before connecting.");
  EXPECT_EQ(te->Message, "refusing userspace WireGuard: Endpoint is loopback (TurnMode) but free-turn is not running");
  // None of the advice flags is set, because this refusal only asks for the relay to be started
  // and not for rights, a manual setup or a download.
  EXPECT_FALSE(te->NeedsAdmin || te->Missing || te->SuggestManual || te->PreferManual || te->OfferDownload);
  EXPECT_TRUE(wireguard::checkUserspacePreconditions(&conf, true));
  // A public endpoint passes even with the relay down, so the relay check is tied to the loopback
  // endpoint.
  conf.Endpoint = "203.0.113.5:51820";
  EXPECT_TRUE(wireguard::checkUserspacePreconditions(&conf, false));
}

// wrapTUNCreateError turns an "operation not permitted" cause into a wg_needs_admin ToolError. Any
// other cause stays a plain error with "(may need admin/root)" appended. wrapNetConfigError keeps
// successes and existing ToolErrors, turns EPERM text into wg_needs_admin with the raw text in
// Detail, and prefixes everything else.
TEST(UserspaceErrors, TunCreationAndNetConfigFailuresForMissingRights) {
  auto denied = wireguard::wrapTUNCreateError("utun", base::Error("open /dev/net/tun: operation not permitted"));
  const auto* te = denied.is<wireguard::ToolError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Code, "wg_needs_admin");
  EXPECT_TRUE(te->NeedsAdmin);
  EXPECT_EQ(te->Message, "create TUN \"utun\" failed: open /dev/net/tun: operation not permitted");
  auto other = wireguard::wrapTUNCreateError("utun", base::Error("no such device"));
  EXPECT_EQ(other.is<wireguard::ToolError>(), nullptr);
  EXPECT_EQ(other.message(), "create TUN \"utun\" failed: no such device (may need admin/root)");

  // A success result goes through as a success.
  EXPECT_TRUE(wireguard::wrapNetConfigError({}));
  wireguard::ToolError own{.Code = "wg_something"};
  // A ToolError that is already present is passed on with its own code, not re-wrapped as
  // wg_needs_admin.
  auto passed = wireguard::wrapNetConfigError(base::fail(own.toError()));
  ASSERT_NE(passed.error().is<wireguard::ToolError>(), nullptr);
  EXPECT_EQ(passed.error().is<wireguard::ToolError>()->Code, "wg_something");
  auto eperm = wireguard::wrapNetConfigError(base::fail(base::Error("ifconfig inet: exit status 1 — EPERM")));
  const auto* admin = eperm.error().is<wireguard::ToolError>();
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(admin->Code, "wg_needs_admin");
  EXPECT_EQ(admin->Message, "configure interface addresses/routes: ifconfig inet: exit status 1 — EPERM");
  EXPECT_EQ(admin->Detail, "ifconfig inet: exit status 1 — EPERM");
  auto plain = wireguard::wrapNetConfigError(base::fail(base::Error("route add: File exists")));
  EXPECT_EQ(plain.error().message(), "configure interface addresses/routes: route add: File exists");
  // No ToolError can be found anywhere in this plain error, so callers see it as an ordinary
  // failure.
  EXPECT_EQ(plain.error().find<wireguard::ToolError>(), nullptr);
}

// The engine's key=value state is parsed line by line, and a line with no '=' is skipped without
// failing. Worked example: now is 1800000065 and the handshake is at 1800000000, so 65 s is
// rendered as "1m5s ago"; the nsec field does not change the text. The endpoint from the state
// wins over the config's endpoint.
TEST(UserspaceStats, HandshakeAgeCountersAndEndpointFromTheEnginesState) {
  base::SystemTime now{std::chrono::seconds(1'800'000'065)};
  std::string state =
      "private_key=00\nlisten_port=5\npublic_key=aa\nendpoint=198.51.100.2:51821\nlast_handshake_time_sec=1800000000\n"
      "last_handshake_time_nsec=7\ntx_bytes=1200\nrx_bytes=34567\nno equals sign here\n";
  auto s = wireguard::userspaceStatsFromUAPI(state, "127.0.0.1:9000", now);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.rx, 34567);
  EXPECT_EQ(s.tx, 1200);
  EXPECT_EQ(s.endpoint, "198.51.100.2:51821");
  EXPECT_EQ(s.handshake, "1m5s ago");

  struct Case {
    std::int64_t secondsAgo;
    std::string text;
  };
  // 3600 s shows hours as "1h0m0s ago". A handshake time after now (-30) is clamped to "0s ago"
  // rather than printed as negative.
  for (const Case& c : {Case{45, "45s ago"}, Case{3600, "1h0m0s ago"}, Case{0, "0s ago"}, Case{-30, "0s ago"}}) {
    std::string st = "last_handshake_time_sec=" + std::to_string(1'800'000'065 - c.secondsAgo) + "\n";
    EXPECT_EQ(wireguard::userspaceStatsFromUAPI(st, "", now).handshake, c.text) << c.secondsAgo;
  }
  // A handshake time of 0 means no handshake yet, so the text stays empty instead of showing an
  // age.
  auto none = wireguard::userspaceStatsFromUAPI("public_key=aa\nlast_handshake_time_sec=0\n", "127.0.0.1:9000", now);
  EXPECT_EQ(none.handshake, "");
  EXPECT_EQ(none.endpoint, "127.0.0.1:9000");  // no endpoint in the state: the config's
  // Several peers: the last value of each key wins.
  auto two = wireguard::userspaceStatsFromUAPI("rx_bytes=1\nendpoint=a:1\nrx_bytes=2\nendpoint=b:2\n", "", now);
  EXPECT_EQ(two.rx, 2);
  EXPECT_EQ(two.endpoint, "b:2");
}

// Stop with nothing running still succeeds and still runs the restore step, seen as the
// default-route query. With no tunnel, the statistics come back not ok with zero counters and an
// empty interface name.
TEST(UserspaceStop, WithoutATunnelStillRestoresAndReportsNothing) {
  wireguard::DarwinNet net;
  wireguard::Userspace us(net);
  macnet::SimMac mac;
  EXPECT_FALSE(us.userspaceActive());
  EXPECT_TRUE(us.stopUserspace());
  EXPECT_TRUE(anyLineHas(mac.commandLines(), "route -n get default"));
  auto stats = us.userspaceStats();
  EXPECT_FALSE(stats.ok);
  EXPECT_EQ(stats.rx, 0);
  EXPECT_EQ(stats.handshake, "");
  EXPECT_EQ(us.userspaceIface(), "");
}

// Read, parse and precondition failures all come back before a TUN device exists or any command
// runs. A missing file stays recognisable through isNotExist. The loopback refusal leaves the
// command log empty, and the same config then starts as utun0 once the relay flag is true.
TEST_F(TunnelTest, ReadParseAndPreconditionErrorsComeBackBeforeAnythingIsCreated) {
  auto missing = us.startUserspace(dir_.file("absent.conf"), true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::isNotExist(missing.error()));
  std::string junk = dir_.file("junk.conf");
  ASSERT_TRUE(base::writeFileAtomic(junk, "hello", 0600));
  EXPECT_EQ(us.startUserspace(junk, true).error().message(), "not a WireGuard config (missing [Interface])");

  auto refused = us.startUserspace(writeConf({.endpoint = "127.0.0.1:9000"}), false);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().is<wireguard::ToolError>(), nullptr);
  EXPECT_EQ(refused.error().is<wireguard::ToolError>()->Code, "wg_freeturn_down");
  EXPECT_FALSE(hasUtun());
  EXPECT_TRUE(mac_.commandLines().empty()) << base::join(mac_.commandLines(), "\n");

  // With the relay running the same config starts.
  auto started = us.startUserspace(writeConf({.endpoint = "127.0.0.1:9000"}), true);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(*started, "utun0");
  EXPECT_TRUE(us.userspaceActive());
  EXPECT_EQ(us.userspaceIface(), "utun0");
}

// The two cases show the MTU becoming min(asked, 1200): 1420 becomes 1200 and 1100 is kept. The
// capped value must reach the parsed config, the TUN device and the link listing alike. The second
// start runs over the first tunnel.
TEST_F(TunnelTest, MtuIsCappedForTheTurnPath) {
  for (auto [asked, expected] : {std::pair{1420, 1200}, std::pair{1100, 1100}}) {
    auto name = us.startUserspace(writeConf({.mtu = asked, .tableOff = true}), false);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(us.current()->parsed->MTU, expected);
    EXPECT_EQ(us.current()->tun->mtu(), expected);
    // The trailing space after the number keeps "mtu 1200" from also matching a longer value such
    // as 12000.
    EXPECT_TRUE(base::contains(links(), *name + ": <") &&
                base::contains(links(), "mtu " + std::to_string(expected) + " "))
        << links();
  }
}

// With Table = off, start runs no ifconfig, no route add and no DNS change. Stop still performs
// the restore query, removes the TUN device and leaves the route table exactly as it was before
// start.
TEST_F(TunnelTest, TableOffLeavesTheSystemAloneAndStopOnlyRestores) {
  auto routesBefore = mac_.routeLines();
  auto name = us.startUserspace(writeConf({.tableOff = true}), false);
  ASSERT_TRUE(name) << name.error().message();
  V lines = mac_.commandLines();
  EXPECT_FALSE(anyLineHas(lines, "ifconfig")) << base::join(lines, "\n");
  EXPECT_FALSE(anyLineHas(lines, "route -n add")) << base::join(lines, "\n");
  EXPECT_FALSE(anyLineHas(lines, "-setdnsservers")) << base::join(lines, "\n");

  mac_.clearLog();
  ASSERT_TRUE(us.stopUserspace());
  lines = mac_.commandLines();
  EXPECT_FALSE(anyLineHas(lines, "ifconfig")) << base::join(lines, "\n");
  EXPECT_TRUE(anyLineHas(lines, "route -n get default")) << base::join(lines, "\n");
  EXPECT_FALSE(hasUtun());
  EXPECT_EQ(mac_.routeLines(), routesBefore);
}

TEST_F(TunnelTest, FullTunnelComesUpAndStopPutsRoutesAndDnsBack) {
  auto routesBefore = mac_.routeLines();
  auto servicesBefore = mac_.state().services;
  auto name = us.startUserspace(writeConf(), false);
  ASSERT_TRUE(name) << name.error().message();
  auto routes = mac_.routeLines();
  EXPECT_TRUE(anyLineHas(routes, "0.0.0.0/1")) << base::join(routes, "\n");
  EXPECT_TRUE(anyLineHas(routes, "128.0.0.0/1")) << base::join(routes, "\n");
  EXPECT_EQ(mac_.state().iface("utun0")->mtu, 1200);
  auto services = mac_.state().services;
  EXPECT_TRUE(std::ranges::any_of(services, [](const auto& svc) { return svc.dns == V{"10.8.0.1"}; }));

  ASSERT_TRUE(us.stopUserspace());
  EXPECT_FALSE(us.userspaceActive());
  EXPECT_EQ(mac_.routeLines(), routesBefore);
  services = mac_.state().services;
  ASSERT_EQ(services.size(), servicesBefore.size());
  // Services are compared by index, which relies on stop keeping the service order unchanged.
  for (std::size_t i = 0; i < services.size(); ++i) {
    EXPECT_EQ(services[i].dns, servicesBefore[i].dns) << services[i].name;
    EXPECT_EQ(services[i].search, servicesBefore[i].search) << services[i].name;
  }
  EXPECT_FALSE(hasUtun());
}

TEST_F(TunnelTest, StartingOverARunningTunnelStopsItFirst) {
  wgtest::LogCapture log;
  ASSERT_TRUE(us.startUserspace(writeConf(), false));
  auto first = us.current();
  auto second = us.startUserspace(writeConf({.allowed = "10.9.0.0/16"}), false);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(log.has("wireguard: stopUserspace iface=utun0"));
  EXPECT_EQ(first->dev, nullptr);  // closed
  EXPECT_NE(us.current(), first);
  // The full tunnel's split halves went with the first; the second routes its own range.
  auto routes = mac_.routeLines();
  EXPECT_FALSE(anyLineHas(routes, "0.0.0.0/1")) << base::join(routes, "\n");
  EXPECT_TRUE(anyLineHas(routes, "10.9.0.0/16")) << base::join(routes, "\n");
}

// Port 99999 is out of range, so the engine rejects the config at the apply step after utun0
// already exists. The atomic teardown must then remove the device, run the restore query and leave
// the routes as before.
TEST_F(TunnelTest, AnEngineRefusalUndoesEverything) {
  wgtest::LogCapture log;
  auto routesBefore = mac_.routeLines();
  auto r = us.startUserspace(writeConf({.endpoint = "198.51.100.9:99999"}), false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::hasPrefix(r.error().message(), "apply WireGuard config: invalid endpoint")) << r.error().message();
  EXPECT_FALSE(us.userspaceActive());
  EXPECT_FALSE(hasUtun()) << links();
  EXPECT_TRUE(log.anyContains("wireguard: userspace activate failed; atomic teardown iface=\"utun0\": apply WireGuard"));
  EXPECT_TRUE(anyLineHas(mac_.commandLines(), "route -n get default"));
  EXPECT_EQ(mac_.routeLines(), routesBefore);
}

// Without root and without sudo, interface configuration fails. The failure is reported as
// wg_needs_admin through wrapNetConfigError, and the teardown still leaves no TUN device and
// unchanged routes.
TEST_F(TunnelTest, InterfaceConfigurationRefusedForRightsIsWgNeedsAdminAndUndone) {
  mac_.edit([](macnet::State& s) {
    s.root = false;
    s.sudoAllowed = false;
  });
  auto routesBefore = mac_.routeLines();
  auto r = us.startUserspace(writeConf(), false);
  ASSERT_FALSE(r);
  const auto* te = r.error().is<wireguard::ToolError>();
  ASSERT_NE(te, nullptr) << r.error().message();
  EXPECT_EQ(te->Code, "wg_needs_admin");
  EXPECT_TRUE(te->NeedsAdmin);
  EXPECT_TRUE(base::hasPrefix(te->Message, "configure interface addresses/routes: ")) << te->Message;
  EXPECT_FALSE(us.userspaceActive());
  EXPECT_FALSE(hasUtun());
  EXPECT_EQ(mac_.routeLines(), routesBefore);
}

}  // namespace
