// The stand-in's namespace back end under the real product code: a full tunnel applied
// and cleared in a network namespace made here, checked in the kernel's routing table
// and the namespace's resolv.conf.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include "base/files.h"
#include "base/runner.h"
#include "base/strings.h"
#include "macnet/fixture.h"
#include "net_fakes.h"
#include "wireguard/net_restore_internal.h"
#include "wireguard/net_state.h"

using V = std::vector<std::string>;

namespace {

base::CommandResult ip(const std::string& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"-n", ns});
  return base::systemRunner().run({.program = "ip", .args = args});
}

// A namespace with "en0" (a veth) on 10.77.0.0/24 with its default route, and a TUN
// device "utun5" as the tunnel would create it. Removed with the object.
class TestNamespace {
 public:
  TestNamespace() : name_("kelvo-t-macnet-" + std::to_string(::getpid())) {
    if (::geteuid() != 0) return;
    if (!base::systemRunner().run({.program = "ip", .args = {"netns", "add", name_}}).ok()) return;
    created_ = true;
    for (const auto& args : std::vector<V>{
             {"link", "add", "en0", "type", "veth", "peer", "name", "lan0"},
             {"link", "set", "en0", "addrgenmode", "none"}, {"link", "set", "lan0", "addrgenmode", "none"},
             {"tuntap", "add", "dev", "utun5", "mode", "tun"}, {"link", "set", "utun5", "addrgenmode", "none"},
             {"link", "set", "lan0", "up"},
             {"addr", "add", "10.77.0.2/24", "dev", "en0"}, {"link", "set", "en0", "up"},
             {"route", "add", "default", "via", "10.77.0.1", "dev", "en0"}}) {
      auto r = ip(name_, args);
      if (!r.ok()) {
        error_ = base::join(args, " ") + ": " + r.output;
        return;
      }
    }
    ready_ = true;
  }
  ~TestNamespace() {
    if (created_) (void)base::systemRunner().run({.program = "ip", .args = {"netns", "del", name_}});
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + name_, ec);
  }
  const std::string& name() const { return name_; }
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

  V routes(const char* family) {
    auto r = ip(name_, {family, "route", "show", "table", "main"});
    V out = base::splitLines(base::trimSpace(r.output));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string resolvConf() {
    return base::systemRunner().run({.program = "ip", .args = {"netns", "exec", name_, "cat", "/etc/resolv.conf"}}).output;
  }

 private:
  std::string name_;
  bool created_ = false, ready_ = false;
  std::string error_;
};

TEST(DarwinNetns, FullTunnelAppliedAndClearedInARealRoutingTable) {
  TestNamespace ns;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  ASSERT_TRUE(ns.ready()) << ns.error();
  wireguard::DarwinNet net;
  macnet::State model = macnet::defaultMac();
  model.backend = macnet::Backend::Netns;
  model.netns = ns.name();
  model.ifaces = {{.name = "en0", .router = "10.77.0.1", .dhcpAddr = "10.77.0.2"}};
  macnet::SimMac mac(model);
  auto v4Before = ns.routes("-4"), v6Before = ns.routes("-6");

  wireguard::ParsedConf conf;
  conf.Addresses = {"10.8.0.2/24", "fd00::2/64"};
  conf.DNS = {"10.8.0.1"};
  conf.MTU = 1420;
  conf.AllowedIPs = {"0.0.0.0/0", "::/0"};
  ASSERT_TRUE(net.applyNetConfig("utun5", conf));
  auto v4 = ns.routes("-4");
  auto hasRoute = [&](const std::string& prefix) {
    return std::ranges::any_of(v4, [&](const std::string& l) { return base::hasPrefix(l, prefix); });
  };
  EXPECT_TRUE(hasRoute("0.0.0.0/1 dev utun5 scope link")) << base::join(v4, "\n");
  EXPECT_TRUE(hasRoute("128.0.0.0/1 dev utun5 scope link")) << base::join(v4, "\n");
  auto link = ip(ns.name(), {"addr", "show", "dev", "utun5"}).output;
  EXPECT_TRUE(base::contains(link, "mtu 1200")) << link;
  EXPECT_TRUE(base::contains(link, "inet 10.8.0.2/24")) << link;
  // (Linux drops IPv6 addresses from a link whose MTU is below 1280, so fd00::2 is gone.)
  EXPECT_TRUE(base::contains(ns.resolvConf(), "nameserver 10.8.0.1\n"));
  // The default entry stays en0's (the halves over it carry the traffic), and IPv6 is
  // refused rather than sent around the tunnel.
  EXPECT_EQ(wireguard::parseDarwinDefaultRoute().Iface, "en0");
  auto v6 = ns.routes("-6");
  for (const char* half : {"unreachable ::/1", "unreachable 8000::/1"}) {
    EXPECT_TRUE(std::ranges::any_of(v6, [&](const std::string& l) { return base::hasPrefix(l, half); }))
        << base::join(v6, "\n");
  }

  ASSERT_TRUE(net.clearNetConfig("utun5", &conf));
  EXPECT_EQ(ns.routes("-4"), v4Before);
  EXPECT_EQ(ns.routes("-6"), v6Before);
  std::string resolv = ns.resolvConf();
  EXPECT_TRUE(base::contains(resolv, "nameserver 192.168.1.1\n")) << resolv;
  EXPECT_FALSE(base::contains(resolv, "10.8.0.1")) << resolv;

  // A default route lost under the tunnel comes back from the saved gateway, for real.
  ASSERT_TRUE(ip(ns.name(), {"route", "del", "default"}).ok());
  ASSERT_TRUE(net.ensureDarwinDefaultRoute(false));
  EXPECT_EQ(ns.routes("-4"), v4Before);
}

TEST(DarwinNetns, RefusesANamespaceNotMadeForATest) {
  for (const char* name : {"", "default", "host", "kelvo-t-../x"}) {
    macnet::State s;
    s.backend = macnet::Backend::Netns;
    s.netns = name;
    EXPECT_FALSE(macnet::netnsNet(s)) << name;
  }
  macnet::State missing;
  missing.netns = "kelvo-t-no-such-namespace";
  auto r = macnet::netnsNet(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::contains(r.error().message(), "no namespace"));
}

}  // namespace
