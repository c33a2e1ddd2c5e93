// Host-route pins: which output lines pin what, gateway discovery, the route commands with
// their fallbacks against the simulated Mac (and a scripted one where an answer shows the
// case better), verification before Connect, the watchdog in virtual time, the pins in a
// real routing table, and the record shared by the pump, the connect flow and the watchdog.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "base/clock.h"
#include "base/runner.h"
#include "base/strings.h"
#include "freeturn/pins.h"
#include "freeturn/pins_internal.h"
#include "netjournal/journal.h"
#include "macnet/fixture.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/netns.h"

using V = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

// The supervisor's side of the hooks: its log and its routes-ready flag.
class Supervisor {
 public:
  // Starts true so every record pins natively unless a case turns it off; the hooks read it
  // through an atomic because the watchdog and gateway-watch threads ask it too.
  std::atomic<bool> nativePins{true};
  // A count rather than a flag, so a case can tell how many pins reported readiness, e.g. 2 after
  // a reassertion verifies both a TURN address and the gateway's own pin.
  std::atomic<int> routesReady{0};

  // The lambdas capture this, so the Supervisor has to outlive every record built from these
  // hooks; each case declares it before the pinnedRoutes, so it is destroyed after the record.
  freeturn::PinHooks hooks() {
    return {.log = [this](std::string_view text) {
              // Log entries can arrive from the watchdog, the gateway watch and the concurrency
              // case's threads at once, so every access to entries_ goes through mu_.
              std::lock_guard lock(mu_);
              entries_.emplace_back(text);
            },
            .markRoutesReady = [this] { ++routesReady; },
            .nativePinsEnabled = [this] { return nativePins.load(); }};
  }
  // Returns a copy taken under the lock, so callers can search or iterate it while other threads
  // keep appending.
  V entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Matches a whole entry exactly; countContaining matches a substring instead, which is how
  // "reasserting " is counted even though each such entry also carries a pin count and a gateway.
  bool has(const std::string& entry) { return std::ranges::count(entries(), entry) > 0; }
  int countContaining(const std::string& part) {
    return static_cast<int>(std::ranges::count_if(entries(), [&](const std::string& e) { return base::contains(e, part); }));
  }
  // Cases call this after setup, so the next expectation sees only the entries made by the step
  // under test.
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  std::mutex mu_;
  V entries_;
};

// The simulated Mac, its tools run in this process: defaultMac() has en0 on 192.168.1.0/24
// with the default route via 192.168.1.1, and en1 with router 192.168.50.1.
class SimulatedMac {
 public:
  // mac is built first, then runner_, then use_, in declaration order, so the runner exists before
  // use_ installs it for the code under test and is uninstalled before it is destroyed.
  explicit SimulatedMac(macnet::State initial = macnet::defaultMac()) : mac(std::move(initial)), use_(runner_) {}
  macnet::SimMac mac;

  // The commands run so far that start with `prefix` ("user: route -n add -host 1.2.3.4").
  int count(const std::string& prefix) const {
    // Each command line starts with who ran it, "user: " or "sudo: ", which is how the cases tell
    // a sudo -n retry from a direct call.
    auto lines = mac.commandLines();
    return static_cast<int>(std::ranges::count_if(lines, [&](const std::string& l) { return base::hasPrefix(l, prefix); }));
  }
  // The host routes through a gateway, as pins make them ("dest gateway iface").
  V hostRoutes() const {
    V out;
    for (const auto& r : mac.state().routes) {
      if (r.viaGateway && base::contains(r.flags, "G") && base::contains(r.flags, "H")) {
        out.push_back(r.dest + " " + r.gateway + " " + r.iface);
      }
    }
    return out;
  }
  // The table without its link-layer (ARP) entries, which come and go by themselves:
  // deleting a host route to the gateway takes its entry along, as on a Mac.
  V routesWithoutLinkLayer() const {
    V out;
    for (const auto& r : mac.state().routes) {
      // Comparing tables with the "L" entries dropped lets a before/after check ignore ARP entries
      // that appear or vanish with the gateway pin.
      if (!base::contains(r.flags, "L")) out.push_back(r.dest + " " + r.gateway + " " + r.iface);
    }
    return out;
  }

 private:
  macnet::InProcessRunner runner_;
  base::ScopedRunner use_;
};

// A Mac answered by a script: the default route via 192.168.1.1 on en0 and a table of host
// routes that route add/delete/get keep, with `answer` to override any one command.
class ScriptedMac {
 public:
  ScriptedMac() : use_(runner) {
    // Rebuilds the full argv, program first, so answers and counts compare against the same vector
    // addHost builds; answer gets first say, and std::nullopt falls through to the emulated route
    // table.
    runner.handler = [this](const base::Command& c) {
      V argv{c.program};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      if (answer) {
        if (auto r = answer(argv)) return *r;
      }
      return route(argv);
    };
  }
  base::FakeRunner runner;
  // Set per case to override single commands; left empty, every command goes to route().
  std::function<std::optional<base::CommandResult>(const V&)> answer;

  // count needs the whole argv to match; countPrefix only the leading elements, so {"ipconfig"}
  // counts every ipconfig call whatever interface it asks about.
  int count(const V& argv) { return static_cast<int>(std::ranges::count(runner.vectors(), argv)); }
  int countPrefix(const V& head) {
    return static_cast<int>(std::ranges::count_if(runner.vectors(), [&](const V& v) {
      return v.size() >= head.size() && std::equal(head.begin(), head.end(), v.begin());
    }));
  }
  // Copied under mu_ because in the concurrency case the handler is running on several threads
  // while this is read.
  std::map<std::string, std::string> routes() {
    std::lock_guard lock(mu_);
    return routes_;
  }
  // Builds `route get` style output; an empty gw leaves out the gateway line, which verification
  // then reports as "(unknown)".
  static base::CommandResult getAnswer(const std::string& gw, const std::string& iface) {
    std::string out = "   route to: x\n";
    if (!gw.empty()) out += "    gateway: " + gw + "\n";
    return base::FakeRunner::success(out + "  interface: " + iface + "\n      flags: <UP,DONE>\n");
  }

 private:
  // Emulates just enough of route: get, add -host and delete. Anything else fails with status 1,
  // so a case that needs another tool, such as ifconfig -l, has to supply it through answer.
  base::CommandResult route(const V& a) {
    std::lock_guard lock(mu_);
    if (a.size() == 4 && a[0] == "route" && a[2] == "get") {
      if (a[3] == "default" || !routes_.contains(a[3])) return getAnswer("192.168.1.1", "en0");
      return getAnswer(routes_[a[3]], "en0");
    }
    if (a.size() == 6 && a[0] == "route" && a[2] == "add" && a[3] == "-host") {
      // A second add for the same host fails the way the kernel's routing socket does, so a caller
      // has to delete first or treat "File exists" as present.
      if (routes_.contains(a[4])) return base::FakeRunner::failure(1, "route: writing to routing socket: File exists");
      routes_[a[4]] = a[5];
      return base::FakeRunner::success("add host " + a[4] + ": gateway " + a[5] + "\n");
    }
    // Five words: route -n delete followed by -host or -net and the target. The fourth word is not
    // checked, so a network delete removes the same map key a host delete would.
    if (a.size() == 5 && a[0] == "route" && a[2] == "delete") {
      // Deleting a host that is not in the table fails with "not in table", as the real tool does.
      if (!routes_.erase(a[4])) return base::FakeRunner::failure(1, "route: writing to routing socket: not in table");
      return base::FakeRunner::success("delete host " + a[4] + "\n");
    }
    return base::FakeRunner::failure(1, "unexpected command");
  }
  std::mutex mu_;
  std::map<std::string, std::string> routes_;
  base::ScopedRunner use_;
};

// The default gateway matches the default route of both simulated Macs, so most cases can name
// only the address.
V addHost(const std::string& ip, const std::string& gw = "192.168.1.1") { return {"route", "-n", "add", "-host", ip, gw}; }

// ----- address rules and patterns ---------------------------------------------------------

TEST(PinAddresses, HostsPortsAndPrefixes) {
  // For each input, host is what hostIPFromAddr returns and pin is what normalizePinRemote
  // returns; "" means the input is rejected.
  struct Case {
    const char* in;
    const char* host;  // hostIPFromAddr
    const char* pin;   // normalizePinRemote
  };
  for (const auto& c : std::vector<Case>{
           {"198.51.100.7:56000", "198.51.100.7", "198.51.100.7"},
           {"  203.0.113.9  ", "203.0.113.9", "203.0.113.9"},
           {"[203.0.113.9]:3478", "203.0.113.9", "203.0.113.9"},
           {"[203.0.113.9]", "203.0.113.9", "203.0.113.9"},
           {"127.0.0.1:9000", "", ""},
           {"127.8.9.10", "", ""},
           {"0.0.0.0", "", ""},
           {"0.0.0.0:53", "", ""},
           {"relay.example.net:56000", "", ""},
           {"relay.example.net", "", ""},
           {"256.1.2.3", "", ""},
           {"01.2.3.4", "", ""},
           {"1.2.3", "", ""},
           {"[::1]:53", "", ""},
           {"2001:db8::1", "", ""},
           {"", "", ""},
           {"203.0.113.9/32", "", "203.0.113.9"},
           {"203.0.113.9/24", "", "203.0.113.0/24"},
           {"10.1.2.3/8", "", "10.0.0.0/8"},
           {"127.0.0.1/32", "", ""},
           {"0.0.0.0/32", "", ""},
           {"203.0.113.9/33", "", ""},
           {"203.0.113.9/", "", ""},
           {"300.0.113.9/32", "", ""},
       }) {
    // Streaming c.in names the failing input, because the loop runs every case through one
    // expectation.
    EXPECT_EQ(freeturn::hostIPFromAddr(c.in), c.host) << c.in;
    EXPECT_EQ(freeturn::normalizePinRemote(c.in), c.pin) << c.in;
  }
  // gwOr puts "(unknown)" in place of an empty gateway, the text that appears in verify entries
  // when `route get` prints no gateway line.
  EXPECT_EQ(freeturn::gwOr(""), "(unknown)");
  EXPECT_EQ(freeturn::gwOr("192.168.1.1"), "192.168.1.1");
}

TEST(PinPatterns, WhatEachLineNames) {
  // Each line goes through all three extractors; "" or an empty vector means that extractor found
  // nothing.
  struct Case {
    const char* line;
    const char* addHost;
    const char* pinned;
    V dns;
  };
  for (const auto& c : std::vector<Case>{
           {"routes-macos: add host 203.0.113.5\r", "203.0.113.5", "203.0.113.5", {}},
           {"ADD   HOST 203.0.113.5 gw 192.168.1.1", "203.0.113.5", "203.0.113.5", {}},
           {"add host 127.0.0.1", "", "", {}},
           {"add host 0.0.0.0", "", "", {}},
           {"readd host 203.0.113.5", "", "", {}},
           {"TURN server IP: 198.51.100.20", "", "198.51.100.20", {}},
           {"TURN server IP:198.51.100.21 (udp)", "", "198.51.100.21", {}},
           {"allocation ok relayed-address=198.51.100.22:49152", "", "198.51.100.22", {}},
           {"connecting to TURN:198.51.100.23:3478?transport=udp", "", "198.51.100.23", {}},
           {"turn:198.51.100.24:443", "", "198.51.100.24", {}},
           {"  198.51.100.25/32\r", "", "198.51.100.25/32", {}},
           {"198.51.100.0/24", "", "198.51.100.0/24", {}},
           {"198.51.100.26", "", "198.51.100.26", {}},
           {"127.0.0.1", "", "", {}},
           {"peer 198.51.100.27", "", "", {}},
           {"TURN server IP: 999.1.2.3", "", "999.1.2.3", {}},
           {"dns query 10.0.0.2:53000->203.0.113.53:53", "", "", {"203.0.113.53"}},
           {"lookup api.vk.example on 203.0.113.54:53: answered", "", "", {"203.0.113.54"}},
           {"lookup x on 203.0.113.54:5353", "", "", {}},
           {"resolver dns-servers=203.0.113.55", "", "", {"203.0.113.55"}},
           {"Using DNS 203.0.113.56 for call link lookups", "", "", {"203.0.113.56"}},
           {"DNS-Server: 203.0.113.57", "", "", {"203.0.113.57"}},
           {"->203.0.113.58:53 ->203.0.113.59:53 on 203.0.113.58:53 dns-servers=203.0.113.60 dns-servers=203.0.113.61",
            "", "", {"203.0.113.58", "203.0.113.59", "203.0.113.60"}},
           {"->127.0.0.1:53 on 0.0.0.0:53 dns-servers=203.0.113.62", "", "", {"203.0.113.62"}},
           {"->300.1.1.1:53", "", "", {}},
           {"", "", "", {}},
       }) {
    EXPECT_EQ(freeturn::extractAddHostRemote(c.line), c.addHost) << c.line;
    EXPECT_EQ(freeturn::extractPinnedRemote(c.line), c.pinned) << c.line;
    EXPECT_EQ(freeturn::extractDNSRemotes(c.line), c.dns) << c.line;
  }
}

TEST(PinPatterns, HugeLinesAreReadWithoutTrouble) {
  // A 1 << 20 (1,048,576) character line must still yield the TURN address at its very end, and a
  // million dashes before a single '>' must yield no DNS address, with the case finishing.
  std::string big(1 << 20, 'x');
  EXPECT_EQ(freeturn::extractPinnedRemote(big + " TURN server IP: 198.51.100.20"), "198.51.100.20");
  EXPECT_EQ(freeturn::extractDNSRemotes(std::string(1 << 20, '-') + ">"), V{});
}

// The line the client prints, the addresses that get a route add through the gateway.
TEST(PinPatterns, OnlyPinnableAddressesGetARoute) {
  // Given the printed line, pinned lists the addresses that get a route add through the gateway,
  // in the order they are added.
  struct Case {
    const char* line;
    V pinned;
  };
  for (const auto& c : std::vector<Case>{
           {"TURN server IP: 198.51.100.20", {"198.51.100.20"}},
           {"198.51.100.26/32", {"198.51.100.26"}},
           {"198.51.100.0/24", {}},
           {"198.51.100.26/31", {}},
           {"TURN server IP: 300.1.2.3", {}},
           {"TURN server IP: 127.0.0.1", {}},
           {"0.0.0.0", {}},
           {"127.0.0.1", {}},
           {"dns query 10.0.0.2:53000->127.0.0.1:53", {}},
           {"resolver dns-servers=0.0.0.0", {}},
           {"resolver dns-servers=203.0.113.55", {"203.0.113.55"}},
           {"->203.0.113.58:53 and TURN server IP: 198.51.100.21", {"203.0.113.58", "198.51.100.21"}},
           {"nothing to see", {}},
       }) {
    // A fresh Mac and Supervisor for each case keep the route table and the command list from
    // carrying over. No SnapshotGateway call is made: the first noted line takes the snapshot
    // itself.
    ScriptedMac mac;
    Supervisor sup;
    freeturn::pinnedRoutes pins(sup.hooks());
    pins.noteRouteLine(c.line);
    V added;
    for (const auto& v : mac.runner.vectors()) {
      // Only six-word add commands count; the `get default` snapshot, the delete before each add
      // and the verifying get are ignored here.
      if (v.size() == 6 && v[2] == "add") added.push_back(v[4]);
    }
    EXPECT_EQ(added, c.pinned) << c.line;
  }
}

TEST(PinPatterns, NothingIsPinnedNativelyWhenTheSupervisorSaysNo) {
  ScriptedMac mac;
  Supervisor sup;
  // With native pins refused, noting lines neither runs a command (not even the gateway snapshot)
  // nor tracks an address.
  sup.nativePins = false;
  freeturn::pinnedRoutes pins(sup.hooks());
  pins.noteRouteLine("TURN server IP: 198.51.100.20");
  pins.noteRouteLine("resolver dns-servers=203.0.113.55");
  EXPECT_TRUE(mac.runner.vectors().empty());
  EXPECT_TRUE(freeturn::PinsTestAccess::trackedRemotes(pins).empty());
}

// ----- the relay peer and the routes script ------------------------------------------------

TEST(PinPeer, AnAddressIsPinnedAHostNameIsNot) {
  ScriptedMac mac;
  Supervisor sup;
  freeturn::pinnedRoutes pins(sup.hooks());
  // A host name is not resolved, so nothing is run or tracked; only a literal address with its
  // port gets pinned.
  pins.pinPeerHost("relay.example.net:56000");
  EXPECT_TRUE(mac.runner.vectors().empty());
  EXPECT_TRUE(freeturn::PinsTestAccess::trackedRemotes(pins).empty());

  pins.pinPeerHost("198.51.100.7:56000");
  EXPECT_EQ(mac.count(addHost("198.51.100.7")), 1);
  EXPECT_TRUE(sup.has("pinned 198.51.100.7 via LAN gateway 192.168.1.1 — verified"));
  // The peer pin is verified but leaves routesReady at 0; the first TURN pin after it raises it to
  // 1.
  EXPECT_EQ(sup.routesReady, 0) << "the relay peer's own pin does not make routes ready";
  pins.noteRouteLine("TURN server IP: 198.51.100.20");
  EXPECT_EQ(sup.routesReady, 1);
}

TEST(PinRoutesScript, AddHostLinesAreTrackedNotAdded) {
  // A routes-script "add host" line means the script already made the route: the record takes one
  // gateway snapshot, tracks the address and marks routes ready, but runs no add of its own.
  SimulatedMac sim;
  Supervisor sup;
  testsupport::LogCapture log;
  freeturn::pinnedRoutes pins(sup.hooks());
  sim.mac.clearLog();
  pins.noteRouteLine("routes-macos: add host 203.0.113.5");
  EXPECT_EQ(sim.count("user: route -n add"), 0);
  EXPECT_EQ(sim.count("user: route -n get default"), 1);
  EXPECT_EQ(sup.routesReady, 1);
  EXPECT_EQ(sup.entries(), V{"routes-macos pin applied: 203.0.113.5 via 192.168.1.1"});
  // LogCapture holds the process log, whose lines start with "freeturn: "; it is separate from the
  // supervisor's entries, and some steps write only to one of them.
  EXPECT_TRUE(log.has("freeturn: routes-macos add host 203.0.113.5 (gw=192.168.1.1)")) << base::join(log.lines(), "\n");
  EXPECT_EQ(freeturn::PinsTestAccess::trackedRemotes(pins), V{"203.0.113.5"});
  EXPECT_EQ(freeturn::PinsTestAccess::gatewaySnapshot(pins), "192.168.1.1");
}

// ----- gateway discovery --------------------------------------------------------------------

// en0 has no router, en1 has one; the default route goes through the tunnel's utun.
macnet::State macWithTunnelUp() {
  // Clears en0's router, adds utun3 with an index one above the largest existing one, and swaps
  // en0's default route for one bound to utun3.
  macnet::State s = macnet::defaultMac();
  s.iface("en0")->router = "";
  int index = 1;
  for (const auto& f : s.ifaces) index = std::max(index, f.index + 1);
  s.ifaces.push_back({.name = "utun3", .up = true, .mtu = 1200, .index = index, .inet = {{"10.8.0.2", 24, ""}}});
  // The tunnel took the default entry itself (`route get default` names the entry, so
  // split halves alone would not hide the physical one).
  std::erase_if(s.routes, [](const macnet::Route& r) { return r.dest == "0.0.0.0/0" && r.iface == "en0"; });
  // The gateway field holds the interface name and viaGateway is false, so `route get default`
  // names utun3 with no address to pin through.
  s.routes.push_back({"inet", "0.0.0.0/0", "utun3", false, "utun3", "USc", ""});
  return s;
}

TEST(PinGateway, ATunnelDefaultRouteFallsBackToIpconfig) {
  SimulatedMac sim(macWithTunnelUp());
  Supervisor sup;
  testsupport::LogCapture log;
  freeturn::pinnedRoutes pins(sup.hooks());
  sim.mac.clearLog();
  pins.SnapshotGateway();
  EXPECT_EQ(freeturn::PinsTestAccess::gatewaySnapshot(pins), "192.168.50.1");
  EXPECT_EQ(sim.mac.commandLines(), (V{"user: route -n get default", "user: ifconfig -l",
                                       "user: ipconfig getoption en0 router", "user: ipconfig getoption en1 router"}));
  EXPECT_TRUE(log.has("freeturn: LAN gateway via ipconfig en1 → 192.168.50.1")) << base::join(log.lines(), "\n");
  EXPECT_TRUE(log.has("freeturn: Darwin gateway snapshot 192.168.50.1"));
  EXPECT_EQ(sup.entries(), V{"host-route gateway snapshot: LAN 192.168.50.1"});

  // A pin made while the tunnel is up goes through the LAN and verifies there.
  pins.noteRouteLine("TURN server IP: 198.51.100.20");
  EXPECT_TRUE(sup.has("pinned 198.51.100.20 via LAN gateway 192.168.50.1 — verified")) << base::join(sup.entries(), "\n");
  // The pin lands on en1 because the snapshot gateway is en1's router, even though the default
  // route still goes through utun3.
  EXPECT_EQ(sim.hostRoutes(), V{"198.51.100.20/32 192.168.50.1 en1"});
}

TEST(PinGateway, RouterAnswersThatAreNotAnAddressAreSkipped) {
  ScriptedMac mac;
  mac.answer = [](const V& a) -> std::optional<base::CommandResult> {
    if (a == V{"route", "-n", "get", "default"}) return ScriptedMac::getAnswer("", "utun4");
    if (a == V{"ifconfig", "-l"}) return base::FakeRunner::success("lo0 gif0 en0 en1 en2 en3 en4 bridge0 utun4\n");
    if (a == V{"ipconfig", "getoption", "en0", "router"}) return base::FakeRunner::failure(1);
    if (a == V{"ipconfig", "getoption", "en1", "router"}) return base::FakeRunner::success("\n");
    if (a == V{"ipconfig", "getoption", "en2", "router"}) return base::FakeRunner::success("10.0.0.1 10.0.0.2\n");
    if (a == V{"ipconfig", "getoption", "en3", "router"}) return base::FakeRunner::success("10.0.1\n");
    if (a == V{"ipconfig", "getoption", "en4", "router"}) return base::FakeRunner::success(" 10.0.9.1\n");
    return std::nullopt;
  };
  EXPECT_EQ(freeturn::darwinPhysicalGateway(), "10.0.9.1");
  EXPECT_EQ(mac.countPrefix({"ipconfig"}), 5) << "lo0, gif0, bridge0 and utun4 are not asked";
}

TEST(PinGateway, WithoutAGatewayAddressesWaitAndTheWarningComesOnce) {
  // No default route and no routers anywhere, so every way of finding a gateway comes up empty.
  macnet::State noLan = macnet::defaultMac();
  std::erase_if(noLan.routes, [](const macnet::Route& r) { return r.dest == "0.0.0.0/0"; });
  noLan.iface("en0")->router = "";
  noLan.iface("en1")->router = "";
  SimulatedMac sim(noLan);
  Supervisor sup;
  testsupport::LogCapture log;
  freeturn::pinnedRoutes pins(sup.hooks());
  pins.SnapshotGateway();
  pins.noteRouteLine("TURN server IP: 198.51.100.20");
  pins.noteRouteLine("TURN server IP: 198.51.100.21");
  pins.noteRouteLine("TURN server IP: 198.51.100.20");
  const std::string warning = "host-route gateway unavailable: no default gateway (pins skipped until reconnect)";
  // Once for the snapshot, once for the pins that follow it.
  EXPECT_EQ(std::ranges::count(sup.entries(), warning), 2) << base::join(sup.entries(), "\n");
  EXPECT_TRUE(log.has("freeturn: gateway unavailable: no default gateway"));
  EXPECT_EQ(sim.count("user: route -n add"), 0);
  // Addresses are tracked even without a gateway, and .20 only once, so a later reassertion still
  // has them to pin.
  EXPECT_EQ(freeturn::PinsTestAccess::trackedRemotes(pins), (V{"198.51.100.20", "198.51.100.21"}));

  // With the snapshot still empty, reassertion only logs and skips; no add is run.
  pins.ReassertPins();
  EXPECT_TRUE(sup.has("reassert pins: no LAN gateway snapshot — skipping"));
  EXPECT_EQ(sim.count("user: route -n add"), 0);

  // The LAN comes back: the next re-assertion finds it and pins what waited.
  sim.mac.edit([](macnet::State& s) {
    s.routes.push_back({"inet", "0.0.0.0/0", "192.168.1.1", true, "en0", "UGScg", ""});
  });
  // Reassertion snapshots again and finds 192.168.1.1. Its count is 3: the two waiting TURN
  // addresses plus a pin for the gateway itself, which appears last in the table.
  pins.ReassertPins();
  EXPECT_TRUE(sup.has("host-route gateway snapshot: LAN 192.168.1.1"));
  EXPECT_TRUE(sup.has("reasserting 3 Darwin host pin(s) via 192.168.1.1")) << base::join(sup.entries(), "\n");
  EXPECT_EQ(sim.hostRoutes(), (V{"198.51.100.20/32 192.168.1.1 en0", "198.51.100.21/32 192.168.1.1 en0",
                                 "192.168.1.1/32 192.168.1.1 en0"}));
}

// ----- route commands ----------------------------------------------------------------------

TEST(PinRoutes, FileExistsCountsAsAddedAndIsVerified) {
  ScriptedMac mac;
  // The add reports "File exists", as when the host route is already there; the record still
  // treats the address as added and goes on to verify it.
  mac.answer = [](const V& a) -> std::optional<base::CommandResult> {
    if (a == addHost("198.51.100.20")) {
      return base::FakeRunner::failure(1, "route: writing to routing socket: File exists\n"
                                          "add host 198.51.100.20: gateway 192.168.1.1: File exists\n");
    }
    return std::nullopt;
  };
  Supervisor sup;
  freeturn::pinnedRoutes pins(sup.hooks());
  pins.SnapshotGateway();
  pins.noteRouteLine("TURN server IP: 198.51.100.20");
  // The order is the snapshot, a delete of any stale route for the host, the add, then a `route
  // get` of the host to verify it.
  EXPECT_EQ(mac.runner.vectors(), (std::vector<V>{{"route", "-n", "get", "default"},
                                                  {"route", "-n", "delete", "-host", "198.51.100.20"},
                                                  addHost("198.51.100.20"),
                                                  {"route", "-n", "get", "198.51.100.20"}}));
  EXPECT_EQ(sup.entries(), (V{"host-route gateway snapshot: LAN 192.168.1.1",
                              "route get 198.51.100.20: OK via 192.168.1.1 (if en0)",
                              "pinned 198.51.100.20 via LAN gateway 192.168.1.1 — verified"}));
  EXPECT_EQ(sup.routesReady, 1);
}

TEST(PinRoutes, AVerifyOnAUtunFailsButTheAddressIsKeptForReassertion) {
  SimulatedMac sim;
  sim.mac.edit([](macnet::State& s) {
    s.faults.push_back({.tool = "route", .match = "get 198.51.100.20",
                        .output = "   route to: 198.51.100.20\ndestination: default\n  interface: utun3\n", .code = 0,
                        .count = 1});
  });
  Supervisor sup;
  freeturn::pinnedRoutes pins(sup.hooks());
  pins.noteRouteLine("TURN server IP: 198.51.100.20");
  EXPECT_TRUE(sup.has("route get 198.51.100.20: via utun (utun3) — not LAN pin")) << base::join(sup.entries(), "\n");
  EXPECT_TRUE(sup.has("pin 198.51.100.20 via 192.168.1.1 claimed OK but route get verify FAILED"));
  // A failed verification leaves routesReady at 0, yet the address stays tracked for the next
  // pass.
  EXPECT_EQ(sup.routesReady, 0);
  EXPECT_EQ(freeturn::PinsTestAccess::trackedRemotes(pins), V{"198.51.100.20"});

  pins.ReassertPins();
  // Two adds: the first pin and the reassertion. The fault is spent by then, so the second
  // verification passes, and the gateway pin made by the reassertion raises routesReady to 2.
  EXPECT_EQ(sim.count("user: route -n add -host 198.51.100.20 192.168.1.1"), 2);
  EXPECT_TRUE(sup.has("pinned 198.51.100.20 via LAN gateway 192.168.1.1 — verified"));
  EXPECT_EQ(sup.routesReady, 2) << "the TURN address and the gateway";
}

TEST(PinRoutes, VerifyTexts) {
  // get is the whole answer to `route get`, wanted the gateway the pin should use ("" accepts
  // any), and text the exact verdict line.
  struct Case {
    std::optional<base::CommandResult> get;
    const char* wanted;
    bool verified;
    const char* text;
  };
  // A missing gateway line still verifies if the interface is not a utun. A different gateway
  // fails only when one is wanted. A utun interface fails even when its gateway is the wanted one.
  // Output with neither line, or a failed command, fails too, and the failure text carries the
  // exit status and stderr with its newline trimmed.
  for (const auto& c : std::vector<Case>{
           {ScriptedMac::getAnswer("192.168.1.1", "en0"), "192.168.1.1", true,
            "route get 203.0.113.9: OK via 192.168.1.1 (if en0)"},
           {ScriptedMac::getAnswer("", "en0"), "192.168.1.1", true, "route get 203.0.113.9: OK via (unknown) (if en0)"},
           {ScriptedMac::getAnswer("10.0.0.1", "en1"), "192.168.1.1", false,
            "route get 203.0.113.9: gateway 10.0.0.1 want 192.168.1.1 (if en1)"},
           {ScriptedMac::getAnswer("10.0.0.1", "en1"), "", true, "route get 203.0.113.9: OK via 10.0.0.1 (if en1)"},
           {ScriptedMac::getAnswer("10.8.0.1", "utun7"), "10.8.0.1", false,
            "route get 203.0.113.9: via utun (utun7) — not LAN pin"},
           {base::FakeRunner::success("   route to: 203.0.113.9\n"), "192.168.1.1", false,
            "route get 203.0.113.9: no gateway/interface in output"},
           {base::FakeRunner::failure(1, "route: writing to routing socket: not in table\n"), "192.168.1.1", false,
            "route get 203.0.113.9: failed: exit status 1 — route: writing to routing socket: not in table"},
       }) {
    ScriptedMac mac;
    // Every command gets c.get, which works because verifyDarwinHostRoute is expected to run
    // exactly one `route get`.
    mac.answer = [&](const V&) { return c.get; };
    auto v = freeturn::verifyDarwinHostRoute("203.0.113.9", c.wanted);
    EXPECT_EQ(v.verified, c.verified) << c.text;
    EXPECT_EQ(v.text, c.text);
  }
}

TEST(PinRoutes, AnAddressPrintedAHundredTimesIsPinnedOnceUntilReassertion) {
  SimulatedMac sim;
  Supervisor sup;
  freeturn::pinnedRoutes pins(sup.hooks());
  const std::string add = "user: route -n add -host 198.51.100.20 192.168.1.1";
  // A hundred identical lines give a single add: an address tracked once is not pinned again from
  // output.
  for (int i = 0; i < 100; ++i) pins.noteRouteLine("TURN server IP: 198.51.100.20");
  EXPECT_EQ(sim.count(add), 1);
  pins.ReassertPins();
  EXPECT_EQ(sim.count(add), 2);
  // After the reassertion, the same address seen through a different pattern adds nothing more,
  // because pins are counted per address, not per line.
  for (int i = 0; i < 100; ++i) pins.noteRouteLine("allocation ok relayed-address=198.51.100.20:49152");
  EXPECT_EQ(sim.count(add), 2);
}

TEST(PinRoutes, ARefusedRouteIsRetriedThroughSudoN) {
  SimulatedMac sim;
  // As non-root, the direct add fails (exit status 77 in the entries below) and is retried as
  // `sudo -n`, which here succeeds.
  sim.mac.edit([](macnet::State& s) { s.root = false; });
  Supervisor sup;
  testsupport::LogCapture log;
  freeturn::pinnedRoutes pins(sup.hooks());
  pins.noteRouteLine("TURN server IP: 198.51.100.20");
  EXPECT_EQ(sim.count("sudo: route -n add -host 198.51.100.20 192.168.1.1"), 1) << base::join(sim.mac.commandLines(), "\n");
  EXPECT_TRUE(sup.has("pinned 198.51.100.20 via LAN gateway 192.168.1.1 — verified"));
  EXPECT_EQ(sim.hostRoutes(), V{"198.51.100.20/32 192.168.1.1 en0"});

  pins.clearPinnedRoutes();
  // The delete goes the same way, and the log names the sudo -n route it took.
  EXPECT_TRUE(log.has("freeturn: deleted pin route 198.51.100.20 (sudo -n)")) << base::join(log.lines(), "\n");
  EXPECT_TRUE(sim.hostRoutes().empty());

  // sudo wants a password too: both refusals in the entry, nothing added, still tracked.
  sim.mac.edit([](macnet::State& s) { s.sudoAllowed = false; });
  sup.clear();
  pins.noteRouteLine("TURN server IP: 198.51.100.21");
  const std::string route = "route: must be root to alter routing table";
  // The snapshot entry comes first because clearing emptied the gateway snapshot, so the next pin
  // takes a fresh one.
  EXPECT_EQ(sup.entries(), (V{"host-route gateway snapshot: LAN 192.168.1.1",
                              "pin 198.51.100.21 via 192.168.1.1 failed: exit status 77 — " + route +
                                  " / sudo: exit status 1 — sudo: a password is required"}));
  // A failed add still leaves the address tracked, so clearing tries to delete it and logs that
  // delete's own double refusal.
  EXPECT_EQ(freeturn::PinsTestAccess::trackedRemotes(pins), V{"198.51.100.21"});
  log.clear();
  pins.clearPinnedRoutes();
  EXPECT_TRUE(log.has("freeturn: delete pin 198.51.100.21 failed: exit status 77 — " + route +
                      " / sudo: exit status 1 — sudo: a password is required"))
      << base::join(log.lines(), "\n");
}

TEST(PinRoutes, ReassertionPinsTheGatewayAndClearingDeletesEveryRoute) {
  SimulatedMac sim;
  // Taken before any pin, without ARP entries, so that after clearing the table can be compared
  // exactly.
  const V before = sim.routesWithoutLinkLayer();
  Supervisor sup;
  testsupport::LogCapture log;
  freeturn::pinnedRoutes pins(sup.hooks());
  pins.SnapshotGateway();
  pins.pinPeerHost("198.51.100.7:56000");
  pins.noteRouteLine("TURN server IP: 198.51.100.20");
  pins.noteRouteLine("dns query 10.0.0.2:53000->203.0.113.53:53");
  pins.ReassertPins();
  // Four pins: the relay peer, the TURN address, the DNS server and the gateway that the
  // reassertion adds.
  EXPECT_TRUE(sup.has("reasserting 4 Darwin host pin(s) via 192.168.1.1")) << base::join(sup.entries(), "\n");
  V hosts = sim.hostRoutes();
  std::ranges::sort(hosts);
  EXPECT_EQ(hosts, (V{"192.168.1.1/32 192.168.1.1 en0", "198.51.100.20/32 192.168.1.1 en0",
                      "198.51.100.7/32 192.168.1.1 en0", "203.0.113.53/32 192.168.1.1 en0"}));
  V tracked = freeturn::PinsTestAccess::trackedRemotes(pins);
  std::ranges::sort(tracked);
  EXPECT_EQ(tracked, (V{"192.168.1.1", "198.51.100.20", "198.51.100.7", "203.0.113.53"}));

  sup.clear();
  pins.clearPinnedRoutes();
  // Clearing writes one summary entry to the supervisor; each route's delete is logged to the
  // process log instead.
  EXPECT_EQ(sup.entries(), V{"clearing 4 Darwin host pins"});
  for (const char* ip : {"192.168.1.1", "198.51.100.20", "198.51.100.7", "203.0.113.53"}) {
    EXPECT_TRUE(log.has(std::string("freeturn: deleted pin route ") + ip)) << ip;
  }
  EXPECT_EQ(sim.routesWithoutLinkLayer(), before);
  EXPECT_TRUE(freeturn::PinsTestAccess::trackedRemotes(pins).empty());
  // Clearing also forgets the gateway snapshot, which is why the next pin takes it again.
  EXPECT_EQ(freeturn::PinsTestAccess::gatewaySnapshot(pins), "");

  // Emptied: a second clear is silent and an address is pinned afresh.
  sup.clear();
  pins.clearPinnedRoutes();
  EXPECT_TRUE(sup.entries().empty());
  pins.noteRouteLine("TURN server IP: 198.51.100.20");
  // Three adds of this address in all: the first pin, the reassertion, and the fresh pin after the
  // clear.
  EXPECT_EQ(sim.count("user: route -n add -host 198.51.100.20 192.168.1.1"), 3);
}

// The Mac moves to another network: the default route now goes through en1's router.
void moveToWiFi(SimulatedMac& sim) {
  // Drops en0's default route; the remaining default, en1's, loses its scoped flag so `route get
  // default` now returns it.
  sim.mac.edit([](macnet::State& s) {
    std::erase_if(s.routes, [](const macnet::Route& r) { return r.dest == "0.0.0.0/0" && r.iface == "en0"; });
    for (auto& r : s.routes) {
      if (r.dest == "0.0.0.0/0") r.flags = "UGScg";  // no longer scoped to en1
    }
  });
}

V sortedHostRoutes(const SimulatedMac& sim) {
  // Sorted because a move re-adds pins in an order these cases do not fix.
  V hosts = sim.hostRoutes();
  std::ranges::sort(hosts);
  return hosts;
}

TEST(PinGateway, PinsFollowANewGatewayAndTheOldRoutesGo) {
  SimulatedMac sim;
  Supervisor sup;
  auto journal = std::make_shared<netjournal::Journal>();
  freeturn::pinnedRoutes pins(sup.hooks());
  // With a journal set, every pin the record makes or moves is written there as a host and gateway
  // pair.
  pins.setJournal(journal);
  pins.SnapshotGateway();
  pins.pinPeerHost("198.51.100.7:56000");
  pins.noteRouteLine("TURN server IP: 198.51.100.20");
  pins.ReassertPins();
  ASSERT_EQ(sortedHostRoutes(sim), (V{"192.168.1.1/32 192.168.1.1 en0", "198.51.100.20/32 192.168.1.1 en0",
                                      "198.51.100.7/32 192.168.1.1 en0"}));

  // Nothing changed: one look at the default route, no route touched.
  sim.mac.clearLog();
  // followGateway is one poll of the gateway watch; with the gateway unchanged it costs a single
  // `get default` and touches no route.
  freeturn::PinsTestAccess::followGateway(pins);
  EXPECT_EQ(sim.mac.commandLines(), V{"user: route -n get default"});

  moveToWiFi(sim);
  sup.clear();
  freeturn::PinsTestAccess::followGateway(pins);
  EXPECT_TRUE(sup.has("host-route gateway changed 192.168.1.1 → 192.168.50.1 — moving the pins"))
      << base::join(sup.entries(), "\n");
  EXPECT_EQ(sortedHostRoutes(sim), (V{"192.168.50.1/32 192.168.50.1 en1", "198.51.100.20/32 192.168.50.1 en1",
                                      "198.51.100.7/32 192.168.50.1 en1"}));
  EXPECT_EQ(freeturn::PinsTestAccess::gatewaySnapshot(pins), "192.168.50.1");
  // The journal holds the pins as they are now: what a crash would leave.
  std::vector<netjournal::PinEntry> written = journal->snapshot().pins;
  // PinEntry holds host then gateway; sorting by host makes the comparison independent of write
  // order.
  std::ranges::sort(written, {}, &netjournal::PinEntry::host);
  EXPECT_EQ(written, (std::vector<netjournal::PinEntry>{{"192.168.50.1", "192.168.50.1"},
                                                         {"198.51.100.20", "192.168.50.1"},
                                                         {"198.51.100.7", "192.168.50.1"}}));
  pins.clearPinnedRoutes();
  EXPECT_TRUE(sim.hostRoutes().empty());
  // Clearing removes the journal's pins along with the routes.
  EXPECT_TRUE(journal->snapshot().pins.empty());
}

TEST(PinGateway, TheWatchNoticesAChangeWithinOnePollInVirtualTime) {
  SimulatedMac sim;
  Supervisor sup;
  base::FakeClock fake(false);
  base::ScopedClock useClock(fake);
  auto journal = std::make_shared<netjournal::Journal>();
  freeturn::pinnedRoutes pins(sup.hooks());
  pins.setJournal(journal);
  pins.SnapshotGateway();
  pins.noteRouteLine("TURN server IP: 198.51.100.20");
  pins.StartGatewayWatch();
  // The second start launches no second thread; the single sleeper below shows it.
  pins.StartGatewayWatch();  // once is enough
  auto eventuallyTrue = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
    return cond();
  };
  // Time must not move before the watch is asleep, or the advance would pass without waking it.
  ASSERT_TRUE(eventuallyTrue([&] { return fake.sleepers() == 1; }));
  moveToWiFi(sim);
  // Advancing exactly one poll interval wakes the watch once, and it sees the new default route.
  fake.advance(freeturn::kGatewayPoll);
  // The connect flow re-asserts while the watch moves the pins (ThreadSanitizer's case).
  pins.ReassertPins();
  // The move happens on the watch thread, so the table is polled in real time until it settles.
  EXPECT_TRUE(eventuallyTrue([&] {
    return sortedHostRoutes(sim) == V{"192.168.50.1/32 192.168.50.1 en1", "198.51.100.20/32 192.168.50.1 en1"};
  })) << base::join(sortedHostRoutes(sim), "\n");
  // The watch is back asleep before clearing; sleepers() being 0 straight after clearPinnedRoutes
  // shows the clear waits for the watch to end.
  ASSERT_TRUE(eventuallyTrue([&] { return fake.sleepers() == 1; }));
  pins.clearPinnedRoutes();  // stops the watch with the pins
  EXPECT_EQ(fake.sleepers(), 0);
  EXPECT_TRUE(sim.hostRoutes().empty());
  EXPECT_TRUE(journal->snapshot().pins.empty());
}

TEST(PinRoutes, ClearingWithNothingTrackedDoesNothing) {
  ScriptedMac mac;
  Supervisor sup;
  testsupport::LogCapture log;
  freeturn::pinnedRoutes pins(sup.hooks());
  // With nothing tracked, clearing writes no entry, no log line and runs no command, not even a
  // gateway lookup.
  pins.clearPinnedRoutes();
  EXPECT_TRUE(sup.entries().empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(mac.runner.vectors().empty());
}

TEST(PinRoutes, NetworkTargetsAreDeletedAsNetworks) {
  ScriptedMac mac;
  // Every command succeeds. A CIDR target is deleted with -net and a bare address with -host; both
  // are logged the same way.
  mac.answer = [](const V&) { return base::FakeRunner::success(); };
  testsupport::LogCapture log;
  freeturn::deleteDarwinHostOrNetRoute("198.51.100.0/24");
  freeturn::deleteDarwinHostOrNetRoute("198.51.100.7");
  EXPECT_EQ(mac.runner.vectors(), (std::vector<V>{{"route", "-n", "delete", "-net", "198.51.100.0/24"},
                                                  {"route", "-n", "delete", "-host", "198.51.100.7"}}));
  EXPECT_EQ(log.lines(), (V{"freeturn: deleted pin route 198.51.100.0/24", "freeturn: deleted pin route 198.51.100.7"}));
}

// ----- verification before Connect ------------------------------------------------------------

TEST(PinVerify, Outcomes) {
  const std::string refuseNone = "host-route verify failed: no Darwin host pins tracked — refuse Connect";
  const std::string refuseAll = "host-route verify failed: no peer/TURN host route via LAN gateway — refuse Connect";
  // onUtun lists addresses whose `route get` answers utun3; error is the refusal text; entry is
  // the supervisor's last entry; gets are the addresses verification looked up, in order.
  struct Case {
    const char* name;
    std::function<void(freeturn::pinnedRoutes&)> setup;
    V onUtun;  // addresses `route get` shows on a tunnel
    bool nativePins, routesReady;
    std::string error;  // "" for success
    std::string entry;  // the last supervisor entry
    V gets;             // addresses verified
  };
  auto turn = [](freeturn::pinnedRoutes& p) { p.noteRouteLine("TURN server IP: 198.51.100.20"); };
  auto script = [](freeturn::pinnedRoutes& p) {
    p.noteRouteLine("TURN server IP: 198.51.100.20");
    p.noteRouteLine("add host 203.0.113.5");
    p.noteRouteLine("add host 203.0.113.6");
  };
  // With native pins off, verification passes without a command. With nothing tracked, it refuses
  // unless routes progress was seen. A TURN pin on the tunnel refuses even with progress. Script
  // pins, when present, are the only ones checked (.20 is skipped), and when their lookups show
  // the tunnel they are trusted rather than refused.
  for (const auto& c : std::vector<Case>{
           {"native pins off", script, {"198.51.100.20", "203.0.113.5", "203.0.113.6"}, false, false, "", "", {}},
           {"nothing tracked, no progress", [](auto&) {}, {}, true, false, refuseNone, "", {}},
           {"nothing tracked, routes progress seen", [](auto&) {}, {}, true, true, "",
            "host-route verify: OK (routes progress seen; no tracked IPs)", {}},
           {"tracked pin verifies", turn, {}, true, false, "", "host-route verify: 1 pin(s) OK via 192.168.1.1",
            {"198.51.100.20"}},
           {"tracked pin on the tunnel", turn, {"198.51.100.20"}, true, true, refuseAll,
            "route get 198.51.100.20: via utun (utun3) — not LAN pin", {"198.51.100.20"}},
           {"script pins preferred", script, {}, true, false, "", "host-route verify: 2 pin(s) OK via 192.168.1.1",
            {"203.0.113.5", "203.0.113.6"}},
           {"script pins trusted", script, {"203.0.113.5", "203.0.113.6"}, true, false, "",
            "host-route verify: 2 pin(s) OK via 192.168.1.1", {"203.0.113.5", "203.0.113.6"}},
           {"relay peer", [](freeturn::pinnedRoutes& p) { p.pinPeerHost("198.51.100.7:56000"); }, {}, true, false, "",
            "host-route verify: 1 pin(s) OK via 192.168.1.1", {"198.51.100.7"}},
       }) {
    ScriptedMac mac;
    Supervisor sup;
    freeturn::pinnedRoutes pins(sup.hooks());
    c.setup(pins);
    // Cleared after setup, so gets and entries hold only what VerifyHostRoutes itself produced.
    mac.runner.clear();
    sup.clear();
    // Installed after setup, so pins made during setup verify normally and only verification's own
    // lookups see the tunnel.
    mac.answer = [&](const V& a) -> std::optional<base::CommandResult> {
      if (a.size() == 4 && a[2] == "get" && std::ranges::count(c.onUtun, a[3])) {
        return ScriptedMac::getAnswer("10.8.0.1", "utun3");
      }
      return std::nullopt;
    };
    // On refusal, the error's message() carries the exact text checked against refuseNone or
    // refuseAll.
    auto r = pins.VerifyHostRoutes(c.nativePins, c.routesReady);
    EXPECT_EQ(r.has_value(), c.error.empty()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    V entries = sup.entries();
    EXPECT_EQ(entries.empty() ? "" : entries.back(), c.entry) << c.name;
    V gets;
    for (const auto& v : mac.runner.vectors()) {
      if (v.size() == 4 && v[2] == "get" && v[3] != "default") gets.push_back(v[3]);
    }
    EXPECT_EQ(gets, c.gets) << c.name;
    // For this case, the final OK entry follows an entry saying the script pins were trusted
    // despite the utun answers.
    if (std::string(c.name) == "script pins trusted") {
      EXPECT_TRUE(sup.has("host-route verify: trusting 2 routes-macos add host pin(s) (native get inconclusive)"));
    }
  }
}

// ----- the watchdog in virtual time -------------------------------------------------------------

// Virtual time that counts the sleeps begun, so a test knows the watchdog has come round.
class SteppedClock final : public base::Clock {
 public:
  base::FakeClock fake{false};
  std::atomic<int> sleeps{0};
  base::SystemTime now() override { return fake.now(); }
  base::SteadyTime steadyNow() override { return fake.steadyNow(); }
  // sleeps goes up before the sleep begins, so a count above the one taken before advancing shows
  // the watchdog has come round and started its next wait.
  bool sleepFor(base::Duration d, std::stop_token stop) override {
    ++sleeps;
    return fake.sleepFor(d, stop);
  }
};

// Waits (in real time, briefly) for a condition that another thread brings about.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

class PinWatchdog : public ::testing::Test {
 protected:
  // useClock_ is the last member, so the clock exists before it is installed and is uninstalled
  // first; records made in each case body are destroyed before any of these members.
  PinWatchdog() : useClock_(clock) {}
  // Moves time on by 5 s and waits until the watchdog sleeps again or has finished.
  void tick() {
    // tick waits for the watchdog to be asleep, moves time 5 s on, then waits for a new sleep,
    // which means that round's work is over, or for "done" on the last round, where no sleep
    // follows.
    ASSERT_TRUE(eventually([&] { return clock.fake.sleepers() == 1; }));
    int before = clock.sleeps;
    clock.fake.advance(5s);
    ASSERT_TRUE(eventually([&] { return clock.sleeps > before || sup.has("pin watchdog: done"); }));
    ASSERT_TRUE(eventually([&] { return clock.fake.sleepers() == 1 || sup.has("pin watchdog: done"); }));
  }
  // Counts only supervisor entries containing "reasserting ", one per round that actually
  // reasserted.
  int reasserts() { return sup.countContaining("reasserting "); }

  SteppedClock clock;
  ScriptedMac mac;
  Supervisor sup;

 private:
  base::ScopedClock useClock_;
};

TEST_F(PinWatchdog, ReassertsAtFiveAndFifteenSecondsThenFinishes) {
  freeturn::pinnedRoutes pins(sup.hooks());
  pins.noteRouteLine("TURN server IP: 198.51.100.20");
  // Cleared after the first pin, so the first entry checked is the watchdog's announcement.
  sup.clear();
  pins.StartPinWatchdog(25s);
  EXPECT_EQ(sup.entries(), V{"pin watchdog: reassert Darwin host pins every 5s for 25s"});
  std::vector<int> seen;
  for (int i = 0; i < 5; ++i) {
    tick();
    seen.push_back(reasserts());
  }
  // One reassertion at 5 s and one at 15 s; the rounds at 10, 20 and 25 s add none, and "done"
  // comes at 25 s.
  EXPECT_EQ(seen, (std::vector<int>{1, 1, 2, 2, 2})) << base::join(sup.entries(), "\n");
  EXPECT_EQ(sup.entries().back(), "pin watchdog: done");
  EXPECT_EQ(clock.fake.elapsed(), 25s);
  clock.fake.advance(60s);
  EXPECT_EQ(reasserts(), 2);
  // Three adds: the first pin and the two reassertions. Sixty more virtual seconds bring nothing,
  // because the watchdog has finished.
  EXPECT_EQ(mac.count(addHost("198.51.100.20")), 3);
}

TEST_F(PinWatchdog, RoundsItsTimesToWholeSecondsAndIgnoresNothingToDo) {
  freeturn::pinnedRoutes pins(sup.hooks());
  // Zero and negative durations start nothing and write no entry.
  pins.StartPinWatchdog(0s);
  pins.StartPinWatchdog(-5s);
  EXPECT_TRUE(sup.entries().empty());
  pins.StartPinWatchdog(12500ms);
  // 12500 ms is rounded to 13 s in the announcement, while the interval stays 5 s.
  EXPECT_EQ(sup.entries(), V{"pin watchdog: reassert Darwin host pins every 5s for 13s"});
}

TEST_F(PinWatchdog, StopEndsItAtOnce) {
  freeturn::pinnedRoutes pins(sup.hooks());
  pins.StartPinWatchdog(25s);
  tick();
  EXPECT_EQ(reasserts(), 1);
  // Stopping ends the current sleep through its stop token: no further round runs and "done" is
  // never written.
  pins.StopPinWatchdog();
  // The sleep ends without time moving on.
  EXPECT_TRUE(eventually([&] { return clock.fake.sleepers() == 0; }));
  clock.fake.advance(60s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reasserts(), 1);
  EXPECT_FALSE(sup.has("pin watchdog: done"));
}

TEST_F(PinWatchdog, StartingAnotherStopsThePreviousOne) {
  freeturn::pinnedRoutes pins(sup.hooks());
  pins.StartPinWatchdog(25s);
  // The second start replaces the first, so only one watchdog sleeps and the first round reasserts
  // once.
  pins.StartPinWatchdog(25s);
  ASSERT_TRUE(eventually([&] { return clock.fake.sleepers() == 1; }));
  tick();
  EXPECT_EQ(reasserts(), 1);
  // Clearing the pins stops the running one too.
  pins.clearPinnedRoutes();
  // Checked at once, not eventually: clearing has already stopped the watchdog when it returns.
  EXPECT_EQ(clock.fake.sleepers(), 0);
  clock.fake.advance(60s);
  EXPECT_EQ(reasserts(), 1);
  EXPECT_FALSE(sup.has("pin watchdog: done"));
}

TEST_F(PinWatchdog, TheRecordGoingAwayStopsIt) {
  {
    freeturn::pinnedRoutes pins(sup.hooks());
    pins.StartPinWatchdog(25s);
    ASSERT_TRUE(eventually([&] { return clock.fake.sleepers() == 1; }));
  }
  // Leaving the scope destroyed the record, which stopped its watchdog before any round, so
  // nothing reasserted.
  EXPECT_EQ(clock.fake.sleepers(), 0);
  EXPECT_EQ(reasserts(), 0);
}

// ----- shared by the pump, the connect flow and the watchdog -----------------------------------

TEST(PinConcurrency, WatchdogReassertionAndOutputTogetherLeaveNothingBehind) {
  SteppedClock clock;
  base::ScopedClock useClock(clock);
  ScriptedMac mac;
  Supervisor sup;
  freeturn::pinnedRoutes pins(sup.hooks());
  pins.SnapshotGateway();
  pins.pinPeerHost("198.51.100.7:56000");
  pins.StartPinWatchdog(25s);
  std::atomic<bool> done{false};
  std::jthread time([&] {
    // Time moves 1 s for each real millisecond until the watchdog's 25 s run has ended; done is
    // set only after its "done" entry.
    while (!done) {
      clock.fake.advance(1s);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::jthread connect([&] {
    // Thirty reassertions and verifications from the connect flow race the watchdog and the pump
    // over the same record.
    for (int i = 0; i < 30; ++i) {
      pins.ReassertPins();
      (void)pins.VerifyHostRoutes(true, false);
    }
  });
  std::jthread pump([&] {
    for (int i = 0; i < 400; ++i) {
      pins.noteRouteLine("TURN server IP: 198.51.100." + std::to_string(20 + i % 40));
      pins.noteRouteLine("dns query 10.0.0.2:53000->203.0.113." + std::to_string(i % 10) + ":53");
      if (i % 50 == 0) pins.noteRouteLine("add host 203.0.113.200");
    }
  });
  // Both workers finish first; the time thread keeps running until the watchdog reports done.
  connect.join();
  pump.join();
  ASSERT_TRUE(eventually([&] { return sup.has("pin watchdog: done"); }));
  done = true;
  time.join();

  // 40 TURN addresses, 10 DNS servers, the peer, the gateway and the script's own pin,
  // each in the table once a re-assertion has come after it.
  pins.ReassertPins();
  // 40 + 10 + 1 + 1 + 1 = 53, so every address is tracked once despite the repeats; the script's
  // address is in mac.routes() only because the final reassertion added it.
  EXPECT_EQ(freeturn::PinsTestAccess::trackedRemotes(pins).size(), 53u);
  EXPECT_EQ(mac.routes().size(), 53u);
  pins.clearPinnedRoutes();
  // Clearing deletes all 53 routes from the scripted table and forgets every address.
  EXPECT_TRUE(mac.routes().empty());
  EXPECT_TRUE(freeturn::PinsTestAccess::trackedRemotes(pins).empty());
}

// ----- in a real routing table -----------------------------------------------------------------

TEST(PinNetns, PinsGoThroughTheLanGatewayInTheKernelAndGoAgain) {
  // Without root no network namespace can be made, so the case is skipped rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  testsupport::ScopedNetns ns("pins");
  ASSERT_TRUE(ns.ready());
  // en0 (a veth) on 10.77.0.0/24 with the default route via 10.77.0.1, and a stand-in
  // tunnel device (another veth) with the split default routes, as while the tunnel is up.
  for (const V& args : std::vector<V>{{"link", "add", "en0", "type", "veth", "peer", "name", "lan0"},
                                      {"link", "set", "lan0", "up"},
                                      {"addr", "add", "10.77.0.2/24", "dev", "en0"},
                                      {"link", "set", "en0", "up"},
                                      {"route", "add", "default", "via", "10.77.0.1", "dev", "en0"},
                                      {"link", "add", "utun5", "type", "veth", "peer", "name", "tun0"},
                                      {"link", "set", "tun0", "up"},
                                      {"link", "set", "utun5", "up"},
                                      {"route", "add", "0.0.0.0/1", "dev", "utun5"},
                                      {"route", "add", "128.0.0.0/1", "dev", "utun5"}}) {
    auto r = ns.in(args);
    ASSERT_TRUE(r.ok()) << base::join(args, " ") << ": " << r.output;
  }
  // These read the kernel's own answers inside the namespace, independently of the record's
  // verification.
  auto routeGet = [&](const std::string& ip) { return ns.in({"route", "get", ip}).output; };
  auto table = [&] { return ns.in({"-4", "route", "show", "table", "main"}).output; };
  // The main table before any pin, for an exact comparison after clearing.
  const std::string before = table();

  macnet::State model = macnet::defaultMac();
  model.backend = macnet::Backend::Netns;
  model.netns = ns.name();
  model.ifaces = {{.name = "en0", .router = "10.77.0.1"}};
  macnet::SimMac mac(model);
  Supervisor sup;
  freeturn::pinnedRoutes pins(sup.hooks());
  pins.SnapshotGateway();
  ASSERT_EQ(freeturn::PinsTestAccess::gatewaySnapshot(pins), "10.77.0.1") << base::join(sup.entries(), "\n");
  pins.pinPeerHost("198.51.100.7:56000");
  pins.noteRouteLine("TURN server IP: 203.0.113.10");
  pins.noteRouteLine("allocation ok relayed-address=198.51.100.20:49152");
  pins.ReassertPins();

  for (const char* ip : {"198.51.100.7", "203.0.113.10", "198.51.100.20"}) {
    EXPECT_TRUE(base::contains(routeGet(ip), "via 10.77.0.1 dev en0")) << ip << ": " << routeGet(ip);
    EXPECT_TRUE(sup.has(std::string("pinned ") + ip + " via LAN gateway 10.77.0.1 — verified")) << ip;
  }
  // An address that was never pinned still follows the /1 routes to utun5.
  EXPECT_TRUE(base::contains(routeGet("203.0.113.11"), "dev utun5")) << "other traffic still takes the tunnel";
  EXPECT_TRUE(pins.VerifyHostRoutes(true, false).has_value());

  pins.clearPinnedRoutes();
  // After clearing, the table is exactly as before, and the once-pinned address goes back through
  // the tunnel.
  EXPECT_EQ(table(), before);
  EXPECT_TRUE(base::contains(routeGet("203.0.113.10"), "dev utun5")) << routeGet("203.0.113.10");
}

}  // namespace
