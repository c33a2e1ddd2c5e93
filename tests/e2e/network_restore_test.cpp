// The machine's network always comes back, through the real kelvo in the lab: killed
// while connected (kill -9), the next start puts the Mac's routes and DNS back from the
// network journal; while connected IPv6 never leaves by en0 around the tunnel (an IPv6
// ping to the server answered before, refused while connected, answered after); a new LAN
// gateway while connected takes the relay's pins along, and the tunnel keeps carrying.
// One lab, two kelvo processes one after the other.
#include <gtest/gtest.h>

#include <csignal>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "netjournal/journal.h"
#include "support/lab.h"

namespace {

using namespace std::chrono_literals;
using base::Json;

const std::string kKey = "lab-key-1";

// The Mac's IPv4 routes without host routes through a LAN gateway (the relay's pins).
std::string withoutPins(const std::string& routes) {
  std::string out;
  for (const auto& line : base::splitLines(routes)) {
    auto f = base::fields(line);
    bool pin = f.size() >= 5 && f[0].find('/') == std::string::npos && f[0] != "default" && f[1] == "via" &&
               f[3] == "dev" && f[4] == "en0";
    if (!pin) out += line + "\n";
  }
  return out;
}

// Whether the kernel sends IPv6 for the server out through en0 (the route it would take;
// refused while connected).
::testing::AssertionResult v6LeavesByEn0(const lab::Lab& l) {
  std::string route = l.routeGet(lab::kServerAddr6);
  if (base::contains(route, " dev en0")) return ::testing::AssertionSuccess() << route;
  return ::testing::AssertionFailure() << lab::kServerAddr6 << ": " << route;
}

// Whether one ping -6 from the Mac to the server is answered (the router forwards IPv6;
// while connected the tunnel carries none and nothing may go around it).
::testing::AssertionResult v6PingAnswered(const lab::Lab& l) {
  auto r = l.in(l.mac, {"ping", "-6", "-n", "-c", "1", "-W", "2", lab::kServerAddr6});
  if (r.ok()) return ::testing::AssertionSuccess() << r.output;
  return ::testing::AssertionFailure() << "ping -6 " << lab::kServerAddr6 << ": " << r.output;
}

// Host routes through `gateway` ("203.0.113.10 via 10.77.0.1 dev en0").
std::vector<std::string> pinsVia(const lab::Lab& l, const std::string& gateway) {
  std::vector<std::string> out;
  for (const auto& line : base::splitLines(l.macState().routes4)) {
    auto f = base::fields(line);
    if (f.size() >= 3 && f[0].find('/') == std::string::npos && f[0] != "default" && f[1] == "via" &&
        f[2] == gateway) {
      out.push_back(line);
    }
  }
  return out;
}

class NetworkRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::labUnavailable(/*withKelvo=*/true); !why.empty()) GTEST_SKIP() << why;
    l = std::make_unique<lab::Lab>();
    auto up = l->up();
    ASSERT_TRUE(up) << up.error().message();
    auto op = l->startOperator();
    ASSERT_TRUE(op) << op.error().message();
    standins = testsupport::pidsIn(l->mac);
  }
  void TearDown() override {
    if (HasFailure() && kelvo) std::cerr << "---- kelvo's output\n" << kelvo->output() << "\n";
    kelvo.reset();
    if (l) l->down();
  }

  void startKelvo() {
    kelvo = std::make_unique<lab::Kelvo>(*l);
    ASSERT_TRUE(kelvo->serving()) << kelvo->output();
    Json boot = testsupport::waitStartupSettled(*kelvo);
    ASSERT_TRUE(boot.value("ready", false)) << boot.dump();
    Json login = ok("Login", Json::array({lab::kDemoLogin, lab::kDemoPassword}));
    ASSERT_EQ(login.value("login", ""), lab::kDemoLogin) << login.dump();
  }

  // A crash takes kelvo and its relay with it: nothing runs its teardown.
  void killKelvo() {
    kelvo->kill();
    for (pid_t p : testsupport::pidsIn(l->mac)) {
      if (std::ranges::find(standins, p) == standins.end()) ::kill(p, SIGKILL);
    }
    base::pollUntil([&] { return testsupport::pidsIn(l->mac).size() == standins.size(); }, 10s, 20ms);
  }

  Json ok(const std::string& method, const Json& args = Json::array()) {
    return testsupport::callResult(*kelvo, method, args);
  }

  std::string journalPath() const { return l->workDir + "/" + netjournal::kFileName; }

  std::unique_ptr<lab::Lab> l;
  std::unique_ptr<lab::Kelvo> kelvo;
  std::vector<pid_t> standins;  // the operator stand-in
};

TEST_F(NetworkRestore, KilledWhileConnectedNoIPv6LeakAndPinsFollowTheGateway) {
  startKelvo();
  if (HasFatalFailure()) return;
  auto before = l->macState();
  ASSERT_TRUE(v6LeavesByEn0(*l)) << "IPv6 to the server before any tunnel";
  ASSERT_TRUE(v6PingAnswered(*l)) << "IPv6 to the server before any tunnel";

  Json st = ok("Connect", Json::array({kKey}));
  ASSERT_TRUE(st.value("connected", false)) << st.dump();
  EXPECT_TRUE(l->ping(lab::kTunnelPeer, 10));
  EXPECT_FALSE(v6LeavesByEn0(*l)) << "IPv6 would go around the tunnel";
  EXPECT_FALSE(v6PingAnswered(*l)) << "IPv6 went around the tunnel";
  EXPECT_TRUE(base::contains(l->routeGet(lab::kServerAddr6), "unreachable") ||
              base::contains(l->routeGet(lab::kServerAddr6), "No route to host"))
      << l->routeGet(lab::kServerAddr6);
  auto written = base::readFile(journalPath());
  ASSERT_TRUE(written) << "no network journal while connected";
  EXPECT_TRUE(base::contains(*written, lab::kLanService)) << *written;

  // kill -9 while connected: the utun goes with the process, DNS and pins stay behind.
  killKelvo();
  EXPECT_NE(l->macState().resolv, before.resolv);

  startKelvo();
  if (HasFatalFailure()) return;
  auto after = l->macState();
  EXPECT_EQ(withoutPins(after.routes4), withoutPins(before.routes4));
  EXPECT_EQ(after.routes6, before.routes6);
  EXPECT_EQ(after.addrs, before.addrs);
  EXPECT_EQ(after.resolv, before.resolv);
  // Nothing of the killed process is left to undo; the new one has only its own pins.
  if (auto text = base::readFile(journalPath())) {
    auto j = base::parseJson(*text);
    ASSERT_TRUE(j) << *text;
    auto rec = netjournal::fromJson(*j);
    ASSERT_TRUE(rec) << *text;
    EXPECT_EQ(rec->pid, kelvo->pid());
    EXPECT_TRUE(rec->dns.empty() && rec->routes.empty() && rec->addresses.empty()) << *text;
  }
  EXPECT_TRUE(v6LeavesByEn0(*l)) << "IPv6 after the restart";
  EXPECT_TRUE(v6PingAnswered(*l)) << "IPv6 after the restart";

  // A new router on the LAN while connected: the pins move, the tunnel keeps carrying.
  st = ok("Connect", Json::array({kKey}));
  ASSERT_TRUE(st.value("connected", false)) << st.dump();
  ASSERT_TRUE(l->changeGateway(lab::kOtherGateway));
  EXPECT_TRUE(base::pollUntil([&] { return pinsVia(*l, lab::kGateway).empty(); }, 10s, 100ms))
      << base::join(pinsVia(*l, lab::kGateway), "\n");
  EXPECT_TRUE(l->ping(lab::kTunnelPeer, 10)) << "no traffic through the tunnel after the gateway changed";
  EXPECT_FALSE(pinsVia(*l, lab::kOtherGateway).empty());
  EXPECT_TRUE(l->routeGet(lab::kPeerAddr).find(std::string("via ") + lab::kOtherGateway) != std::string::npos)
      << l->routeGet(lab::kPeerAddr);

  st = ok("Disconnect");
  EXPECT_FALSE(st.value("connected", true)) << st.dump();
  EXPECT_TRUE(v6LeavesByEn0(*l)) << "IPv6 after disconnect";
  EXPECT_TRUE(v6PingAnswered(*l)) << "IPv6 after disconnect";
  EXPECT_EQ(l->macState().resolv, before.resolv);
  EXPECT_EQ(l->macState().routes6, before.routes6);
}

}  // namespace
