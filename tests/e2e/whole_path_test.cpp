// The whole path in the lab: the real kelvo --headless runs in the Mac and is driven
// through its bridge, as the page drives it. Start-up with the operator stand-in, sign-in,
// Connect through the free-turn stand-in to the server's WireGuard peer, real traffic,
// pinned host routes that keep the relay's datagrams out of the tunnel, the key's DNS,
// Disconnect, the failure cases of Connect, a terminate signal and the final quit, each
// checked in the namespace's own routing table, addresses and DNS.
//
// The scenarios share one kelvo process (start-up and the proxy cost seconds).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "base/clock.h"
#include "base/files.h"
#include "base/strings.h"
#include "macnet/tools.h"
#include "support/lab.h"

namespace {

using namespace std::chrono_literals;
using base::Json;

const std::string kKey = "lab-key-1";        // downloaded (and so cached) by the first connect
const std::string kUncachedKey = "lab-key-2";  // never downloaded

// The Mac's IPv4 routes without the relay's host pins ("ADDR via 10.77.0.1 dev en0").
std::string withoutPins(const std::string& routes) {
  std::string out;
  for (const auto& line : base::splitLines(routes)) {
    auto f = base::fields(line);
    bool pin = f.size() >= 5 && f[0].find('/') == std::string::npos && f[0] != "default" && f[1] == "via" &&
               f[2] == lab::kGateway && f[3] == "dev" && f[4] == "en0";
    if (!pin) out += line + "\n";
  }
  return out;
}

class WholePath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::labUnavailable(/*withKelvo=*/true); !why.empty()) GTEST_SKIP() << why;
  }

  // The lab with the operator stand-in, the Mac's state before kelvo, kelvo serving.
  void start(lab::PeerEngine engine) {
    l = std::make_unique<lab::Lab>(lab::Options{.engine = engine});
    auto up = l->up();
    ASSERT_TRUE(up) << up.error().message();
    auto op = l->startOperator();
    ASSERT_TRUE(op) << op.error().message();
    before = l->macState();
    kelvo = std::make_unique<lab::Kelvo>(*l);
    ASSERT_TRUE(kelvo->serving()) << kelvo->output();
  }

  void TearDown() override {
    if (HasFailure() && kelvo) {
      std::cerr << "---- kelvo's output\n" << kelvo->output() << "\n---- proxy log\n";
      if (auto logs = kelvo->call("GetProxyLogs"); logs) std::cerr << logs->dump(1) << "\n";
    }
    kelvo.reset();
    if (l) l->down();
  }

  // The call's result; a failure when the bridge answered with an error.
  Json ok(const std::string& method, const Json& args = Json::array()) {
    return testsupport::callResult(*kelvo, method, args);
  }
  // The error text of a call expected to fail.
  std::string fails(const std::string& method, const Json& args = Json::array()) {
    auto r = kelvo->call(method, args);
    if (!r) {
      ADD_FAILURE() << method << ": " << r.error().message();
      return "";
    }
    if (!r->contains("error")) ADD_FAILURE() << method << " did not fail: " << r->dump();
    return r->value("error", "");
  }
  // The last "connect-failed" record, waiting a little for the event stream.
  Json lastConnectFailure(std::size_t seen) {
    base::pollUntil([&] { return kelvo->events("connect-failed").size() > seen; }, 5s, 10ms);
    auto all = kelvo->events("connect-failed");
    if (all.size() <= seen) {
      ADD_FAILURE() << "no connect-failed event";
      return Json::object();
    }
    return all.back();
  }

  void waitReady() {
    Json boot = testsupport::waitStartupSettled(*kelvo);
    EXPECT_TRUE(boot.value("ready", false)) << boot.dump();
    EXPECT_EQ(boot.value("phase", ""), "ready") << boot.dump();
    EXPECT_TRUE(boot.value("proxy_running", false)) << boot.dump();
  }

  void signIn() {
    Json login = ok("Login", Json::array({lab::kDemoLogin, lab::kDemoPassword}));
    EXPECT_EQ(login.value("login", ""), lab::kDemoLogin) << login.dump();
    Json keys = ok("ListKeys");
    std::vector<std::string> names;
    for (const auto& k : keys) names.push_back(k.value("name", ""));
    EXPECT_EQ(names, (std::vector<std::string>{kKey, kUncachedKey})) << keys.dump();
  }

  // Connect succeeds with a handshake and real traffic through the whole path; the relay's
  // addresses go out through en0, everything else into the tunnel; DNS is the key's.
  void connectAndCheckThePath() {
    Json st = ok("Connect", Json::array({kKey}));
    EXPECT_TRUE(st.value("connected", false)) << st.dump();
    std::string hs = st.value("latest_handshake", "");
    EXPECT_FALSE(hs.empty() || hs == "(none)" || base::contains(base::toLowerASCII(hs), "never")) << st.dump();
    EXPECT_FALSE(st.value("from_cache", true)) << st.dump();
    std::string utun = st.value("interface", "");
    EXPECT_TRUE(base::hasPrefix(utun, "utun")) << st.dump();

    EXPECT_TRUE(l->ping(lab::kTunnelPeer, 10)) << "no ping through the tunnel";
    auto moved = lab::tcpTransfer(*l, lab::kTunnelPeer, 8 << 20);
    EXPECT_TRUE(moved) << moved.error().message();

    for (const auto& addr : {std::string(lab::kPeerAddr), lab::kTurnAddrs[0], lab::kTurnAddrs[1]}) {
      EXPECT_TRUE(testsupport::viaLan(*l, addr));
    }
    for (const auto& addr : {std::string(lab::kTunnelPeer), std::string(lab::kOutside), std::string(lab::kDnsAddr)}) {
      EXPECT_TRUE(testsupport::viaTunnel(*l, addr));
    }
    std::string resolv = l->resolvConf();
    EXPECT_TRUE(base::contains(resolv, std::string("nameserver ") + lab::kDnsAddr + "\n")) << resolv;
    EXPECT_FALSE(base::contains(resolv, std::string("nameserver ") + lab::kGateway)) << resolv;
    Json status = ok("GetConnectionStatus");
    EXPECT_TRUE(status.value("connected", false)) << status.dump();
    EXPECT_GT(status.value("transfer_tx", 0), 8 << 20) << status.dump();
  }

  // After Disconnect: no tunnel route or device, the default route and DNS exactly as
  // before; only the relay's pins stay, for the next connect.
  void disconnectAndCheck() {
    Json st = ok("Disconnect");
    EXPECT_FALSE(st.value("connected", true)) << st.dump();
    auto now = l->macState();
    EXPECT_EQ(withoutPins(now.routes4), withoutPins(before.routes4));
    EXPECT_EQ(now.routes6, before.routes6);
    EXPECT_EQ(now.addrs, before.addrs);
    EXPECT_EQ(now.resolv, before.resolv);
    EXPECT_TRUE(testsupport::viaLan(*l, lab::kPeerAddr));
  }

  // Quitting (a terminate signal, whose teardown the program runs while it keeps going,
  // then the end of the process) gives the Mac back exactly as it was.
  void terminateAndQuit() {
    ASSERT_TRUE(kelvo->signal(SIGTERM));
    ASSERT_TRUE(kelvo->waitOutput("app: teardownNetworking (signal) done", 30s)) << kelvo->output();
    EXPECT_TRUE(kelvo->running());
    Json proxy = ok("GetFreeTurnStatus");
    EXPECT_FALSE(proxy.value("running", true)) << proxy.dump();
    auto afterSignal = l->macState();
    EXPECT_EQ(afterSignal.routes4, before.routes4);  // every pin removed
    EXPECT_EQ(afterSignal.addrs, before.addrs);
    EXPECT_EQ(afterSignal.resolv, before.resolv);

    pid_t kelvoPid = kelvo->pid();
    kelvo->kill();
    EXPECT_EQ(l->macState(), before);
    // Only the operator stand-in still runs in the Mac: no relay, no engine thread, no tool.
    auto left = testsupport::pidsIn(l->mac);
    EXPECT_EQ(left.size(), 1u) << "processes left in the Mac: " << left.size();
    EXPECT_TRUE(testsupport::processGone(kelvoPid));
  }

  std::unique_ptr<lab::Lab> l;
  std::unique_ptr<lab::Kelvo> kelvo;
  lab::Lab::MacState before;
};

TEST_F(WholePath, ThroughOurPeerWithEveryWayConnectCanFail) {
  start(lab::PeerEngine::Kelvo);
  waitReady();
  signIn();
  connectAndCheckThePath();
  disconnectAndCheck();
  if (HasFatalFailure()) return;

  // The relay cannot run: the client on disk is no longer the one the build trusts, so
  // the proxy stays down when Connect tries to start it, and Connect refuses before it
  // touches the tunnel.
  ok("StopFreeTurn");
  std::string client = l->workDir + "/client-darwin-amd64";
  ASSERT_TRUE(base::writeFileAtomic(client, "#!/bin/sh\nexit 0\n", 0755));
  std::size_t failures = kelvo->events("connect-failed").size();
  std::string err = fails("Connect", Json::array({kKey}));
  EXPECT_EQ(err, "Kelvo Vodo tunnel is not running. Start it before Connect (Endpoint is 127.0.0.1:9000).");
  Json relayDown = lastConnectFailure(failures);
  EXPECT_EQ(relayDown.value("error_code", ""), "wg_freeturn_down") << relayDown.dump();
  EXPECT_EQ(l->macState().addrs, before.addrs);
  EXPECT_EQ(l->macState().resolv, before.resolv);
  Json proxy = ok("RedownloadFreeTurn");
  EXPECT_TRUE(proxy.value("running", false)) << proxy.dump();

  // No pin verifies: `route -n get` answers through a utun for every pinned address (the
  // relay's and the gateway's own).
  ASSERT_TRUE(macnet::editState(l->macnetState, [](macnet::State& s) {
    for (const char* match : {"get 203.", "get 10."}) {
      s.faults.push_back({.tool = "route", .match = match,
                          .output = "   route to: 203.0.113.10\ndestination: 203.0.113.10\n    gateway: 10.99.0.1\n"
                                    "  interface: utun7\n      flags: <UP,GATEWAY,HOST,DONE,STATIC>\n",
                          .code = 0});
    }
  }));
  failures = kelvo->events("connect-failed").size();
  fails("Connect", Json::array({kKey}));
  Json noPins = lastConnectFailure(failures);
  EXPECT_EQ(noPins.value("error_code", ""), "wg_host_routes") << noPins.dump();
  EXPECT_EQ(l->macState().addrs, before.addrs);
  EXPECT_EQ(l->macState().resolv, before.resolv);
  ASSERT_TRUE(macnet::editState(l->macnetState, [](macnet::State& s) { s.faults.clear(); }));

  // The panel answers 503: the key downloaded before connects from its saved config; a
  // key never downloaded cannot connect.
  Json down = l->scenario();
  down["panel"]["faults"] = {{"download", {{"status", 503}, {"body", "<html>Service Unavailable</html>"},
                                           {"content_type", "text/html"}}}};
  ASSERT_TRUE(l->configureOperator(Json{{"panel", down["panel"]}}));
  Json cached = ok("Connect", Json::array({kKey}));
  EXPECT_TRUE(cached.value("from_cache", false)) << cached.dump();
  EXPECT_EQ(cached.value("user_message", ""), "Connected using a saved config (server unreachable).");
  EXPECT_TRUE(base::hasSuffix(cached.value("message", ""), "(cached config)")) << cached.dump();
  EXPECT_TRUE(cached.value("connected", false)) << cached.dump();
  EXPECT_TRUE(l->ping(lab::kTunnelPeer, 10));
  disconnectAndCheck();
  failures = kelvo->events("connect-failed").size();
  err = fails("Connect", Json::array({kUncachedKey}));
  EXPECT_EQ(err, "No connection to the server — and no saved config for this key yet. Connect once online to cache it.");
  Json noConf = lastConnectFailure(failures);
  EXPECT_EQ(noConf.value("error_code", ""), "wg_no_cached_conf");
  EXPECT_TRUE(noConf.value("from_cache", false));
  ASSERT_TRUE(l->configureOperator(Json{{"panel", l->scenario()["panel"]}}));

  // Connected once more, then the terminate signal and the quit.
  Json again = ok("Connect", Json::array({kKey}));
  EXPECT_TRUE(again.value("connected", false)) << again.dump();
  terminateAndQuit();
}

TEST_F(WholePath, ThroughWireguardGo) {
  if (!base::lookPath("wireguard-go")) GTEST_SKIP() << "wireguard-go is not installed";
  start(lab::PeerEngine::WireguardGo);
  waitReady();
  signIn();
  connectAndCheckThePath();
  disconnectAndCheck();
  Json again = ok("Connect", Json::array({kKey}));
  EXPECT_TRUE(again.value("connected", false)) << again.dump();
  terminateAndQuit();
}

}  // namespace
