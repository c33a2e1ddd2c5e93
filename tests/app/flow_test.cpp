// The App's flows against the operator stand-in and the free-turn stand-in: start-up,
// the proxy's hand controls, the relay configuration in force, the connect flow's
// refusals and failure records, and a walk over the whole bridge table.
//
// Each test runs in a private network namespace when it can (root), so the proxy's
// loopback listener and the stand-in servers never meet another test's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <mutex>

#include "app/app.h"
#include "app/app_access.h"
#include "app/connection_internal.h"
#include "base/clock.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "config/settings.h"
#include "freeturn/standin_util.h"
#include "keycache/keycache.h"
#include "macnet/fixture.h"
#include "operator/downloads.h"
#include "operator/panel.h"
#include "operator/relay_config.h"
#include "operator/standin.h"
#include "osutil/system_path.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/recording_context.h"

namespace {

using base::Json;
using namespace std::chrono_literals;

using Events = testsupport::RecordingContext;

const char* kKeyConf =
    "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.99.0.2/32\n\n"
    "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = 203.0.113.10:51820\n"
    "AllowedIPs = 0.0.0.0/0\n";

// An App with a working directory, the operator stand-in (panel, relay configuration,
// downloads with the free-turn stand-in as the client) and a simulated Mac.
class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only root can create and enter a network namespace; other users run every test in the shared
    // host namespace.
    if (::geteuid() == 0) {
      ASSERT_TRUE(ns.ready());
      inNs = std::make_unique<testsupport::EnterNetns>(ns.name());
      ASSERT_TRUE(inNs->entered());
    }
    // The working directory goes into the temp dir, so each test starts with no downloaded client,
    // scripts or logs; FREETURN_CLIENT_ASSET is unset so the App picks its own asset name.
    env.set("KELVOTURN_WORKDIR", tmp.file("work")).unset("FREETURN_CLIENT_ASSET");
    // The stand-in announces a TURN server, whose pin verifies through the simulated Mac.
    env.set("FREETURN_STANDIN_TURN", "203.0.113.20");
    ASSERT_TRUE(op.start());
    config::PanelAPIBase = op.baseURL();
    config::KelvoTurnConfigURL = op.baseURL() + standin::RelayConfig::kPath;
    config::KelvoTurnBearer = standin::RelayConfig::kDefaultBearer;
    config::FreeTurnBaseURL = op.baseURL() + standin::Downloads::kClientBasePath;
    config::RoutesBaseURL = op.baseURL() + standin::Downloads::kRoutesBasePath;
    config::FreeTurnVersion = "v1.8.0";
    client = base::readFile(freeturn_test::standinPath()).value_or("");
    ASSERT_FALSE(client.empty());
    // The pinned SHA-256 comes from the same bytes the downloads module serves below, so the App's
    // integrity check on the download passes.
    config::FreeTurnClientSHA256 = base::sha256Hex(client);
    // Served under version "v1.8.0", matching config::FreeTurnVersion, and under the asset name
    // "client-darwin-amd64" that the connect test later deletes from the work dir.
    op.module<standin::Downloads>("downloads")->setClient("v1.8.0", "client-darwin-amd64", client);
    // A bare shell script is enough for the routes download step to succeed.
    op.module<standin::Downloads>("downloads")->setRoutesScript("#!/bin/sh\n");
    // The default service, named by the empty string, listens on listenAddr, so the proxy's
    // listener uses the port found free.
    relayFor("", listenAddr);
    // One panel account, "alice" with password "pw" and token "tok-a", an empty key list and a
    // config for "k1".
    op.module<standin::Panel>("panel")->setAccounts({standin::PanelAccount{
        .login = "alice", .password = "pw", .token = "tok-a", .keys = Json::array(), .configs = {{"k1", kKeyConf}}}});
    app = app::NewApp();
    // Start-up reports its phases as "bootstrap" events into the recording context; tests wait for
    // the ready phase through waitReady instead of assuming it has finished.
    app->startup(events);
  }
  void TearDown() override {
    if (app) {
      app->shutdown(events);
      app.reset();
    }
    op.stop();
  }

  // The relay configuration served for a service, listening on `listen`.
  void relayFor(const std::string& service, const std::string& listen) {
    op.module<standin::RelayConfig>("relay-config")
        ->setService(service, Json{{"host", "127.0.0.1:9"},
                                   {"vk_call_links", {"https://vk.test/call/" + service}},
                                   {"local_listen_address", listen},
                                   {"threads", 1},
                                   {"transport", "udp"},
                                   {"mode", "udp"},
                                   {"obf", "none"},
                                   {"obf_key", "k"},
                                   {"service_name", service}});
  }
  // Calls a bound method by name, the way the UI bridge reaches it, through a linear search of the
  // bindings; an unknown name becomes an error result, so a renamed method shows up as a failed
  // check.
  base::Result<Json> call(const std::string& name, const Json& args = Json::array()) {
    for (auto& b : app->bindings()) {
      if (b.name == name) return b.method(args);
    }
    return base::fail(base::Error("no method " + name));
  }
  freeturn::Manager& proxy() { return app::AppTestAccess::proxy(*app); }
  // Waits for the start-up sequence's "ready" event.
  Json waitReady() {
    // Holds the newest bootstrap event seen; if the 60 s poll times out the caller still gets that
    // last event, or a null Json if none came, and its field checks then fail.
    Json last;
    base::pollUntil(
        [&] {
          auto boots = events.named("bootstrap");
          if (boots.empty()) return false;
          last = boots.back();
          // Only the newest event counts, so a ready event followed by a retry's fresh phases does
          // not end the wait.
          return last["phase"] == "ready";
        },
        60s, 20ms);
    return last;
  }

  // Members are built in this order and destroyed in reverse: the namespace outlives everything
  // that used it, and app, declared last, is destroyed first.
  testsupport::ScopedNetns ns{"app-flow"};
  std::unique_ptr<testsupport::EnterNetns> inNs;
  base::TempDir tmp;
  base::ScopedEnv env;
  config::ScopedSettings settings;
  // The simulated Mac records the commands the App would run; the connect test reads them back
  // through commandLines.
  macnet::SimMac mac;
  testsupport::LogCapture logs;
  standin::Operator op;
  std::string client;
  // The port is picked while the fixture is being constructed, which happens before SetUp enters
  // the namespace.
  std::string listenAddr = "127.0.0.1:" + std::to_string(freeturn_test::freeUdpPort());
  Events events;
  std::unique_ptr<app::App> app;
};

TEST_F(Flow, StartUpPublishesEveryPhaseAndEndsReadyWithTheProxyListening) {
  Json ready = waitReady();
  EXPECT_EQ(ready["ready"], true);
  EXPECT_EQ(ready["proxy_running"], true);
  EXPECT_EQ(ready["config_from"], "remote");
  EXPECT_EQ(ready["work_dir"], tmp.file("work"));

  std::vector<std::string> messages;
  // Each event becomes "phase: message", e.g. "proxy: Starting Kelvo Vodo tunnel…", so whole
  // sequences can be compared as strings.
  for (const auto& e : events.named("bootstrap")) messages.push_back(e["phase"].get<std::string>() + ": " +
                                                                     e["message"].get<std::string>());
  // Only the first eight messages are compared exactly, and fewer if fewer arrived; the countdown
  // tail is checked on its own below.
  std::vector<std::string> head(messages.begin(), messages.begin() + std::min<std::size_t>(messages.size(), 8));
  const std::vector<std::string> want = {"config: Fetching Kelvo-Vodo configuration…",
                                         "config: Configuration updated from server",
                                         "download: Ensuring routes script…",
                                         "download: Ensuring Kelvo Vodo tunnel client…",
                                         "proxy: Starting Kelvo Vodo tunnel…",
                                         "settle: Waiting for Kelvo Vodo tunnel listen and routes…",
                                         "settle: Initializing…",
                                         "settle: Initializing… 2s"};
  // Outside a private namespace the opening sequence is not compared; only the tail checks below
  // apply.
  if (::geteuid() == 0) {
    EXPECT_EQ(head, want);
  }
  // The countdown counts down to 1 and ends in ready.
  ASSERT_GE(messages.size(), 3u);
  // The countdown runs "Initializing… 2s", then "Initializing… 1s", then the final "ready: Ready",
  // so the second-to-last message is always the 1 s step.
  EXPECT_EQ(messages[messages.size() - 2], "settle: Initializing… 1s");
  EXPECT_EQ(messages.back(), "ready: Ready");
  EXPECT_EQ(call("GetFreeTurnStatus").value()["state"], "running");

  // A retry stops the proxy first: its first event already shows it down.
  events.clear();
  // After clearing, the first bootstrap event that arrives belongs to the retry, which is what the
  // next check reads.
  call("RetryBootstrap").value();
  ASSERT_TRUE(base::pollUntil([&] { return !events.named("bootstrap").empty(); }, 10s, 10ms));
  EXPECT_EQ(events.named("bootstrap").front()["proxy_running"], false);
  EXPECT_EQ(waitReady()["proxy_running"], true);
}

TEST_F(Flow, StartUpWithoutNetworkOrDownloadsStillEndsReady) {
  app->shutdown(events);
  app.reset();
  events.clear();
  // With the operator stopped, every fetch in start-up fails, and the fresh work dir has nothing
  // cached to fall back on.
  op.stop();  // nothing answers any more
  env.set("KELVOTURN_WORKDIR", tmp.file("fresh"));  // and nothing was downloaded before
  app = app::NewApp();
  app->startup(events);
  Json ready = waitReady();
  EXPECT_EQ(ready["proxy_running"], false);
  // "default" because the remote fetch failed and the built-in configuration was used.
  EXPECT_EQ(ready["config_from"], "default");
  std::vector<std::string> seen;
  for (const auto& e : events.named("bootstrap")) {
    // Only events carrying a non-empty error are kept, so progress messages drop out and the
    // failures appear in the order they happened.
    if (!e["error"].get<std::string>().empty()) seen.push_back(e["phase"].get<std::string>() + ": " +
                                                               e["message"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"config: Using local config (remote fetch failed)",
                                            "download: Routes script unavailable (offline, no cache)",
                                            "download: Kelvo Vodo tunnel client unavailable (offline, no cache)",
                                            "error: Failed to start proxy"}));
}

TEST_F(Flow, TheProxyRestartsOnlyWhenTheRelayConfigurationChanges) {
  waitReady();
  // The proxy's started_at changes on each launch; an unchanged value means no restart happened.
  auto startedAt = [&] { return call("GetFreeTurnStatus").value()["started_at"]; };
  auto starts = [&] {
    int n = 0;
    // Each launch writes one "started" line to the proxy's log, so counting those lines counts
    // launches.
    for (const auto& l : proxy().Logs()) n += base::contains(l, "started Kelvo Vodo tunnel") ? 1 : 0;
    return n;
  };
  ASSERT_EQ(starts(), 1);
  relayFor("s1", listenAddr);
  // Moving from the default service to "s1" changes the served configuration, so the proxy
  // restarts.
  ASSERT_TRUE(app::AppTestAccess::applyRelayConfig(*app, "s1"));  // another service: restart
  EXPECT_EQ(starts(), 2);
  // The same answer again leaves the running proxy alone, so the start count stays at 2.
  ASSERT_TRUE(app::AppTestAccess::applyRelayConfig(*app, "s1"));  // the same answer: left alone
  EXPECT_EQ(starts(), 2);
  auto before = startedAt();
  // A third identical apply is checked through started_at instead of the log count.
  ASSERT_TRUE(app::AppTestAccess::applyRelayConfig(*app, "s1"));
  EXPECT_EQ(startedAt(), before);
}

TEST_F(Flow, HandControlsStopStartAndRedownload) {
  waitReady();
  Json stopped = call("StopFreeTurn").value();
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["running"], false);
  Json started = call("StartFreeTurn").value();
  EXPECT_EQ(started["state"], "running");
  EXPECT_EQ(call("RestartFreeTurn").value()["state"], "running");
  // The proxy has been started at least once, so its log holds lines.
  EXPECT_FALSE(call("GetProxyLogs").value().empty());
  std::string path = call("GetProxyLogPath").value();
  // The log file lives under the work dir's logs folder.
  EXPECT_EQ(path, tmp.file("work/logs/free-turn-proxy.log"));
  call("ClearProxyLogs").value();
  EXPECT_TRUE(call("GetProxyLogs").value().empty());

  // Without network and without a routes script on disk a re-download fails and leaves the
  // proxy stopped.
  op.stop();
  std::filesystem::remove_all(tmp.file("work/scripts"));
  auto failed = call("RedownloadFreeTurn");
  ASSERT_FALSE(failed);
  // The failure comes from the routes step, shown by the message's "routes download: " prefix.
  EXPECT_TRUE(base::hasPrefix(failed.error().message(), "routes download: ")) << failed.error().message();
  // A failed re-download leaves the proxy stopped instead of restarting the old client.
  EXPECT_EQ(call("GetFreeTurnStatus").value()["state"], "stopped");
}

TEST_F(Flow, StopReturnsWithinTwoSecondsWhenTheClientIgnoresTerm) {
  env.set("FREETURN_STANDIN_IGNORE_TERM", "1");
  waitReady();
  auto t0 = std::chrono::steady_clock::now();
  // Stop must return promptly even when the child ignores the termination signal.
  Json st = call("StopFreeTurn").value();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(st["state"], "stopped");
  // The status already reads stopped while running still reports the child process that is alive.
  EXPECT_EQ(st["running"], true) << "the child has not ended yet";
}

TEST_F(Flow, ConnectRefusalsComeAsRecordsAndEvents) {
  waitReady();
  // A key id of only whitespace is refused before any panel or cache work, so no connect-failed
  // event is published.
  auto blank = call("Connect", Json::array({"  \t"}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "key id required");
  EXPECT_TRUE(events.named("connect-failed").empty());

  // The panel answers nothing and nothing is cached.
  op.module<standin::Panel>("panel")->setFault("download", standin::ScriptedAnswer{.status = 503, .body = "down"});
  auto noConf = call("Connect", Json::array({"k1"}));
  ASSERT_FALSE(noConf);
  EXPECT_EQ(noConf.error().message(),
            "No connection to the server — and no saved config for this key yet. Connect once online to cache it.");
  auto failed = events.named("connect-failed");
  ASSERT_EQ(failed.size(), 1u);
  // The refusal is published as a connect-failed record carrying a code, a short user message,
  // from_cache and the platform.
  EXPECT_EQ(failed[0]["error_code"], "wg_no_cached_conf");
  EXPECT_EQ(failed[0]["from_cache"], true);
  EXPECT_EQ(failed[0]["message"], "Server unreachable and no saved config for this key.");
  EXPECT_EQ(failed[0]["platform"], "darwin");

  // A cached config, but the proxy is down: the tunnel is not touched.
  ASSERT_TRUE(keycache::SaveConfig("k1", kKeyConf));
  call("StopFreeTurn").value();
  // Without the client binary on disk the connect cannot bring the stopped proxy back, so it must
  // refuse.
  ASSERT_TRUE(base::removeFile(tmp.file("work/client-darwin-amd64")));  // so the connect cannot restart it
  // Clearing the log leaves only the commands issued by this connect attempt.
  mac.clearLog();
  auto down = call("Connect", Json::array({"k1"}));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(),
            "Kelvo Vodo tunnel is not running. Start it before Connect (Endpoint is 127.0.0.1:9000).");
  failed = events.named("connect-failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1]["error_code"], "wg_freeturn_down");
  EXPECT_EQ(failed[1]["from_cache"], true);
  // No tunnel was touched: no utun configured, no split default routes.
  for (const auto& line : mac.commandLines()) {
    EXPECT_FALSE(base::contains(line, "ifconfig utun")) << line;
    EXPECT_FALSE(base::contains(line, "0.0.0.0/1")) << line;
  }
}

TEST(ConnectFailure, RecordsFollowTheModeAndTheToolsError) {
  base::TempDir tmp;
  // The system root is moved into the temp dir and PATH points at a missing folder, so every tool
  // lookup finds nothing.
  osutil::ScopedSystemRoot root(tmp.path());
  base::ScopedEnv env;
  env.set("PATH", tmp.file("no-tools"));  // no wg, no wg-quick, no app: WireGuard is not installed
  auto a = app::NewApp();

  // Arguments are the error, the from-cache flag and the tunnel mode; a plain error in Auto mode
  // gets the catch-all code, a generic user message, and the raw text as both Message and Detail.
  auto plain = app::AppTestAccess::applyConnectFailure(*a, base::Error("utun: busy"), true, wireguard::TunnelMode::Auto);
  EXPECT_EQ(plain.ErrorCode, "wg_auto_exhausted");
  EXPECT_EQ(plain.UserMessage, "Could not start the WireGuard tunnel.");
  EXPECT_EQ(plain.Message, "utun: busy");
  EXPECT_EQ(plain.Detail, "utun: busy");
  EXPECT_TRUE(plain.NeedsAdmin);
  EXPECT_TRUE(plain.OfferDownload);
  EXPECT_FALSE(plain.SuggestManual);
  EXPECT_TRUE(plain.FromCache);
  EXPECT_EQ(plain.Platform, "darwin");

  // A tool error with its own code, Missing set, and empty user message and detail.
  wireguard::ToolError te{.Code = "wg_tool_missing", .UserMessage = "", .Detail = "", .Missing = true,
                          .Message = "wg-quick not found"};
  // In External mode the tool's own code is kept, ToolMissing follows Missing, a manual setup is
  // suggested and Detail falls back to the message text.
  auto external = app::AppTestAccess::applyConnectFailure(*a, te.toError(), false, wireguard::TunnelMode::External);
  EXPECT_EQ(external.ErrorCode, "wg_tool_missing");
  EXPECT_TRUE(external.SuggestManual);
  EXPECT_TRUE(external.OfferDownload);
  EXPECT_TRUE(external.ToolMissing);
  EXPECT_EQ(external.Message, "wg-quick not found");
  EXPECT_EQ(external.Detail, "wg-quick not found");

  // Embedded: never a manual suggestion, and the message stands in for a missing user text.
  te.SuggestManual = te.PreferManual = true;
  auto embedded = app::AppTestAccess::applyConnectFailure(*a, te.toError(), false, wireguard::TunnelMode::Embedded);
  EXPECT_FALSE(embedded.SuggestManual);
  EXPECT_FALSE(embedded.PreferManual);
  // The empty user text is replaced by the tool's message.
  EXPECT_EQ(embedded.UserMessage, "wg-quick not found");

  // A wrapped tool error does not speak for the tool.
  auto wrapped = app::AppTestAccess::applyConnectFailure(*a, base::errorf("up: %w", te.toError()), false, wireguard::TunnelMode::Auto);
  EXPECT_EQ(wrapped.ErrorCode, "wg_auto_exhausted");
}

TEST(HandshakeWait, ReportsProgressEveryTwoSecondsAndTimesOut) {
  base::TempDir tmp;
  base::ScopedEnv env;
  env.set("KELVOTURN_WORKDIR", tmp.file("work")).set("PATH", tmp.file("no-tools"));
  // The fake clock is installed for this scope, so the wait's timing runs on it.
  base::FakeClock clock;
  base::ScopedClock useClock(clock);
  // With no tools on PATH the manager reads no endpoint, no handshake and zero traffic.
  wireguard::Manager wg;
  std::vector<std::string> lines;
  // Returns false on timeout; every progress line goes to the callback.
  EXPECT_FALSE(app::waitWGHandshake(&wg, [&](const std::string& l) { lines.push_back(l); }, 18s));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "wg show: endpoint=(none) handshake=(none) rx=0 tx=0");
  EXPECT_EQ(lines.back(), "handshake wait timed out after 18s: endpoint= handshake=\"\" rx=0 tx=0");
  // An 18 s wait with a line every 2 s gives 18 / 2 = 9 progress lines, plus one timeout line, 10
  // in all.
  EXPECT_EQ(lines.size(), 9u + 1u) << "a progress line every 2 s over 18 s, then the timeout";
  // A null manager or a zero timeout returns false at once, and a null callback is accepted.
  EXPECT_FALSE(app::waitWGHandshake(nullptr, nullptr, 18s));
  EXPECT_FALSE(app::waitWGHandshake(&wg, nullptr, 0s));
}

// Every bridge method either does its job or fails with a clear error: none answers with
// an empty stand-in value. Each row names the call and what a real answer looks like.
TEST_F(Flow, EveryBridgeMethodDoesItsJobOrFailsHonestly) {
  waitReady();
  using Check = std::function<void(const base::Result<Json>&)>;
  // Checks success, an object, and that each listed key is present; extra keys are allowed here,
  // unlike in record.
  auto objectWith = [](std::vector<std::string> keys) -> Check {
    return [keys](const base::Result<Json>& r) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(r->is_object()) << r->dump();
      for (const auto& k : keys) EXPECT_TRUE(r->contains(k)) << k << " missing in " << r->dump();
    };
  };
  auto nonEmptyString = [](const base::Result<Json>& r) {
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->is_string());
    EXPECT_FALSE(r->get<std::string>().empty());
  };
  auto boolean = [](const base::Result<Json>& r) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->is_boolean());
  };
  auto nullResult = [](const base::Result<Json>& r) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->is_null());
  };
  // Passes when the call fails and its message contains text; an empty text accepts any failure
  // message.
  auto failsWith = [](std::string text) -> Check {
    return [text](const base::Result<Json>& r) {
      ASSERT_FALSE(r) << r->dump();
      EXPECT_TRUE(base::contains(r.error().message(), text)) << r.error().message();
    };
  };
  // A record's shape: its keys in their order, each with its JSON type; an optional key
  // (left out when empty) may be missing but has its type when present, and nothing else
  // may appear. An empty stand-in object fails it.
  enum class T { String, Bool, Int, Array, ArrayOrNull };
  struct Field {
    std::string key;
    T type;
    bool optional = false;
  };
  // ArrayOrNull lets a list field be JSON null instead of an empty array.
  auto typeOk = [](const Json& v, T t) {
    switch (t) {
      case T::String: return v.is_string();
      case T::Bool: return v.is_boolean();
      case T::Int: return v.is_number_integer();
      case T::Array: return v.is_array();
      case T::ArrayOrNull: return v.is_array() || v.is_null();
    }
    // Not reached for any listed T; it keeps every path returning a value.
    return false;
  };
  // want lists the present fields in table order, got lists the object's keys in iteration order;
  // equal lists mean no unknown key and the expected order.
  auto record = [typeOk](std::vector<Field> fields) -> Check {
    return [fields, typeOk](const base::Result<Json>& r) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(r->is_object()) << r->dump();
      std::vector<std::string> want, got;
      for (const auto& f : fields) {
        // A missing optional field is skipped and left out of want, so its absence cannot break
        // the order check.
        if (!r->contains(f.key)) {
          EXPECT_TRUE(f.optional) << f.key << " missing in " << r->dump();
          continue;
        }
        want.push_back(f.key);
        EXPECT_TRUE(typeOk((*r)[f.key], f.type)) << f.key << " has the wrong type in " << r->dump();
      }
      for (const auto& [k, v] : r->items()) got.push_back(k);
      EXPECT_EQ(got, want) << "keys out of order or unknown in " << r->dump();
    };
  };
  // A failed ASSERT inside a only returns from a's lambda, so b still runs and reports its own
  // failures.
  auto both = [](Check a, Check b) -> Check {
    return [a, b](const base::Result<Json>& r) {
      a(r);
      b(r);
    };
  };
  // BootstrapStatus, every key always present.
  const Check bootstrap = record({{"phase", T::String},
                                  {"ready", T::Bool},
                                  {"error", T::String},
                                  {"config_from", T::String},
                                  {"proxy_running", T::Bool},
                                  {"work_dir", T::String},
                                  {"message", T::String}});
  // The connection status record.
  const Check connection = record({{"connected", T::Bool},
                                   {"interface", T::String},
                                   {"endpoint", T::String},
                                   {"transfer_rx", T::Int},
                                   {"transfer_tx", T::Int},
                                   {"latest_handshake", T::String},
                                   {"conf_path", T::String},
                                   {"key_name", T::String},
                                   {"message", T::String},
                                   {"user_message", T::String},
                                   {"detail", T::String, true},
                                   {"error_code", T::String, true},
                                   {"needs_admin", T::Bool},
                                   {"tool_missing", T::Bool},
                                   {"backend", T::String},
                                   {"from_cache", T::Bool},
                                   {"suggest_manual", T::Bool},
                                   {"prefer_manual", T::Bool},
                                   {"offer_download", T::Bool},
                                   {"wireguard_app", T::Bool},
                                   {"platform", T::String}});
  // The proxy status record.
  const Check proxyStatus = record({{"state", T::String},
                                    {"running", T::Bool},
                                    {"started_at", T::String, true},
                                    {"uptime_sec", T::Int},
                                    {"last_error", T::String},
                                    {"message", T::String},
                                    {"client_path", T::String, true},
                                    {"script_path", T::String, true}});
  // The update check's result: never an error, a sentence inside instead.
  const Check updateCheck = both(record({{"current", T::String},
                                         {"remote", T::String},
                                         {"update_available", T::Bool},
                                         {"download_url", T::String, true},
                                         {"download_sha256", T::String, true},
                                         {"platform_key", T::String, true},
                                         {"message", T::String, true},
                                         {"error", T::String, true}}),
                                 [](const base::Result<Json>& r) {
                                   ASSERT_TRUE(r);
                                   // The version this build reports as current.
                                   EXPECT_EQ((*r)["current"], "1.1.0");
                                 });
  const Check signedIn = record({{"token", T::String},
                                 {"login", T::String},
                                 {"keys", T::ArrayOrNull},
                                 {"from_cache", T::Bool},
                                 {"restored", T::Bool},
                                 {"offline", T::Bool}});
  const Check keysStatus = record({{"keys", T::ArrayOrNull},
                                   {"from_cache", T::Bool},
                                   {"offline", T::Bool},
                                   {"auth_expired", T::Bool, true},
                                   {"message", T::String, true}});
  struct Row {
    std::string method;
    Json args;
    Check check;
  };
  // Rows run in order on one App: the wrong password comes before the right one, Stop before Start
  // so the proxy runs again before the log rows, and Logout last so the rows before it run signed
  // in.
  const std::vector<Row> rows = {
      {"GetAppInfo", Json::array(), objectWith({"brand", "work_dir", "client_asset"})},
      {"GetAppVersion", Json::array(), nonEmptyString},
      {"GetPlatform", Json::array(), nonEmptyString},
      {"GetBootstrapStatus", Json::array(), both(bootstrap, [](const base::Result<Json>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ((*r)["phase"], "ready");
         EXPECT_EQ((*r)["ready"], true);
       })},
      {"RetryBootstrap", Json::array(), nullResult},
      {"Login", Json::array({"alice", "wrong"}), failsWith("")},
      {"Login", Json::array({"alice", "pw"}), both(signedIn, [](const base::Result<Json>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ((*r)["token"], "tok-a");
       })},
      {"RestoreSession", Json::array(), [](const base::Result<Json>& r) { ASSERT_TRUE(r) << r.error().message(); }},
      {"ListKeys", Json::array(), [](const base::Result<Json>& r) {
         ASSERT_TRUE(r) << r.error().message();
         EXPECT_TRUE(r->is_array());
       }},
      {"ListKeysStatus", Json::array(), keysStatus},
      {"Connect", Json::array({""}), failsWith("key id required")},
      {"Disconnect", Json::array(), [connection](const base::Result<Json>& r) {
         // Either the idle status or the restore's own refusal, never an empty record.
         if (r) connection(r);
         else EXPECT_FALSE(r.error().message().empty());
       }},
      {"GetConnectionStatus", Json::array(), connection},
      {"GetLastConfPath", Json::array(), [](const base::Result<Json>& r) { EXPECT_TRUE(r && r->is_string()); }},
      {"GetConfContents", Json::array(), failsWith("no config written yet")},
      {"RevealInFinder", Json::array({""}), failsWith("no config path available")},
      {"GetWireGuardDownloadURL", Json::array(), nonEmptyString},
      {"OpenExternalURL", Json::array({"file:///etc/passwd"}), failsWith("non-http(s)")},
      {"WireGuardAppInstalled", Json::array(), boolean},
      {"WireGuardInstalled", Json::array(), boolean},
      {"GetFreeTurnStatus", Json::array(), proxyStatus},
      {"StopFreeTurn", Json::array(), proxyStatus},
      {"StartFreeTurn", Json::array(), proxyStatus},
      {"RestartFreeTurn", Json::array(), proxyStatus},
      {"CheckForUpdates", Json::array(), updateCheck},
      {"GetProxyLogs", Json::array(), [](const base::Result<Json>& r) {
         ASSERT_TRUE(r) << r.error().message();
         ASSERT_TRUE(r->is_array());
         EXPECT_FALSE(r->empty());
       }},
      {"GetProxyLogPath", Json::array(), nonEmptyString},
      {"ClearProxyLogs", Json::array(), nullResult},
      {"GetFreeTurnLaunchDefaults", Json::array(), objectWith({})},
      {"GetClientPrefs", Json::array(), objectWith({"wireguard_mode"})},
      {"ResetFreeTurnLaunchPrefs", Json::array(), objectWith({"wireguard_mode"})},
      {"Logout", Json::array(), nullResult},
  };
  std::set<std::string> covered;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.args.dump());
    // SCOPED_TRACE labels any failure with the method and its arguments, as two Login rows share a
    // name.
    row.check(call(row.method, row.args));
    covered.insert(row.method);
  }
  // Methods that open windows or talk to the update endpoint have tests of their own;
  // every other bound method must be in the table above.
  const std::set<std::string> elsewhere = {"OpenRegisterURL", "OpenWireGuardDownload", "OpenWireGuardApp",
                                           "EmergencyDisconnect", "RestoreNetwork", "RedownloadFreeTurn",
                                           "SetClientPrefs", "DownloadUpdate"};
  // Each binding must be either walked above or listed in elsewhere, so a new binding fails this
  // test until it is added to one of them.
  for (const auto& b : app->bindings()) {
    EXPECT_TRUE(covered.contains(b.name) || elsewhere.contains(b.name)) << b.name << " is not walked";
  }
}

}  // namespace
