/*
 * Drives App through the named bridge methods the front end calls: it looks them up from
 * bindings() and passes JSON argument arrays. Each test gets a fresh App, a temporary working
 * directory, a scripted command runner that records opener and tool invocations, and captured log
 * lines. Results are checked through recorded commands, emitted events and log order. Every server
 * setting points at a closed loopback port, so the start-up sequence never reaches a server.
 * AppTasks checks the App's own background task list through AppTestAccess.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <mutex>

#include "app/app.h"
#include "app/app_access.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/runner.h"
#include "base/strings.h"
#include "config/settings.h"
#include "osutil/system_path.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/recording_context.h"


namespace {

using base::Json;

// Startup begins the start-up sequence on its own; tests look past its "bootstrap" events.
using FakeContext = testsupport::RecordingContext;

// A fresh App with its working directory in a temporary folder, a scripted runner (no
// opener runs for real) and the log captured without its date-time prefix.
class AppTest : public ::testing::Test {
 protected:
  // The body runs after app has been built in its member initializer, so the environment and
  // settings set here take effect only because App reads them when its methods run.
  AppTest() {
    // FREETURN_CLIENT_ASSET is removed so the default client asset applies unless a test sets one.
    env.set("KELVOTURN_WORKDIR", tmp.file("work")).unset("FREETURN_CLIENT_ASSET");
    // Openers run as the user who started the program (root refuses without one).
    env.set("SUDO_UID", "65534");
    // The start-up sequence that startup begins finds no server (a closed loopback port).
    config::PanelAPIBase = config::KelvoTurnConfigURL = config::FreeTurnBaseURL = config::RoutesBaseURL =
        "http://127.0.0.1:1";
    // The methods are copied into a map by name, so the map loses their order; the order is
    // checked separately against bindings().
    for (auto& b : app->bindings()) methods.emplace(b.name, b.method);
  }
  // An unknown name becomes an error result, so a mistyped method fails its assertion like any
  // other refusal.
  base::Result<Json> call(const std::string& name, const Json& args = Json::array()) {
    auto it = methods.find(name);
    if (it == methods.end()) return base::fail(base::Error("no method " + name));
    return it->second(args);
  }
  std::vector<std::string> logLines() { return logs.lines(); }

  base::TempDir tmp;
  base::ScopedEnv env;
  config::ScopedSettings settings;
  base::FakeRunner fake;
  base::ScopedRunner useFake{fake};
  testsupport::LogCapture logs;
  // app is declared after fake, useFake and logs, so it is destroyed first, and its teardown still
  // runs against the scripted runner and the captured log.
  std::unique_ptr<app::App> app = app::NewApp();
  std::map<std::string, shell::Method> methods;
};

TEST_F(AppTest, EveryBridgeMethodIsBoundInOrder) {
  // The list must match bindings() in order, so a new bridge method has to be added here in its
  // place.
  const std::vector<std::string> want = {
      "GetAppInfo", "GetAppVersion", "GetPlatform", "GetBootstrapStatus", "RetryBootstrap", "Login", "RestoreSession",
      "ListKeys", "ListKeysStatus", "Logout", "Connect", "Disconnect", "EmergencyDisconnect", "RestoreNetwork",
      "GetConnectionStatus", "GetLastConfPath", "GetConfContents", "RevealInFinder", "OpenRegisterURL",
      "OpenWireGuardDownload", "GetWireGuardDownloadURL", "OpenExternalURL", "OpenWireGuardApp",
      "WireGuardAppInstalled", "WireGuardInstalled", "StartFreeTurn", "StopFreeTurn", "RestartFreeTurn",
      "RedownloadFreeTurn", "GetFreeTurnStatus", "GetProxyLogs", "GetProxyLogPath", "ClearProxyLogs",
      "GetFreeTurnLaunchDefaults", "ResetFreeTurnLaunchPrefs", "GetClientPrefs", "SetClientPrefs", "CheckForUpdates",
      "DownloadUpdate"};
  std::vector<std::string> got;
  for (const auto& b : app->bindings()) got.push_back(b.name);
  EXPECT_EQ(got, want);
}

TEST_F(AppTest, ArgumentsOfTheWrongCountOrTypeNameTheMethod) {
  struct Case {
    const char* method;
    Json args;
    const char* error;
  };
  // Argument positions count from 1, the word "argument" is singular for a count of one, and a
  // non-array is refused before any count is checked.
  const Case cases[] = {
      {"GetAppVersion", Json::array({1}), "GetAppVersion: expected 0 arguments, got 1"},
      {"GetAppVersion", Json::object(), "GetAppVersion: arguments must be a JSON array, got object"},
      {"Login", Json::array({"user"}), "Login: expected 2 arguments, got 1"},
      {"Login", Json::array({"user", 5}), "Login: argument 2 must be a string, got number"},
      {"Login", Json::array({nullptr, 5}), "Login: argument 1 must be a string, got null"},
      {"RevealInFinder", Json::array(), "RevealInFinder: expected 1 argument, got 0"},
      {"OpenExternalURL", Json::array({Json::array({"https://x.test"})}),
       "OpenExternalURL: argument 1 must be a string, got array"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.args);
    ASSERT_FALSE(r) << c.method << " " << c.args.dump();
    EXPECT_EQ(r.error().message(), c.error);
  }
  // No refused call ran any command.
  EXPECT_TRUE(fake.calls().empty());
  // No arguments at all counts as an empty list.
  EXPECT_EQ(call("GetAppVersion", Json(nullptr)).value(), "1.1.0");
}

TEST_F(AppTest, ResultsHaveTheirDeclaredJsonTypes) {
  // What the front end relies on for methods without side effects.
  struct Case {
    const char* method;
    Json::value_t type;
  };
  const Case cases[] = {
      {"GetAppInfo", Json::value_t::object},       {"GetAppVersion", Json::value_t::string},
      {"GetPlatform", Json::value_t::string},      {"GetBootstrapStatus", Json::value_t::object},
      {"GetConnectionStatus", Json::value_t::object}, {"GetLastConfPath", Json::value_t::string},
      {"GetWireGuardDownloadURL", Json::value_t::string}, {"WireGuardAppInstalled", Json::value_t::boolean},
      {"WireGuardInstalled", Json::value_t::boolean}, {"GetFreeTurnStatus", Json::value_t::object},
      {"GetProxyLogs", Json::value_t::array},      {"GetProxyLogPath", Json::value_t::string},
      {"GetFreeTurnLaunchDefaults", Json::value_t::object}, {"GetClientPrefs", Json::value_t::object},
  };
  for (const auto& c : cases) {
    auto r = call(c.method);
    ASSERT_TRUE(r) << c.method << ": " << r.error().message();
    EXPECT_EQ(r->type(), c.type) << c.method << " gave " << r->dump();
  }
  EXPECT_EQ(call("GetAppVersion").value(), "1.1.0");
  EXPECT_EQ(call("GetPlatform").value(), "darwin");
  EXPECT_EQ(call("GetWireGuardDownloadURL").value(), "https://apps.apple.com/app/wireguard/id1451685025");
  // Before startup, the bootstrap status is idle with every field empty or false.
  EXPECT_EQ(call("GetBootstrapStatus").value().dump(),
            R"({"phase":"idle","ready":false,"error":"","config_from":"","proxy_running":false,"work_dir":"","message":""})");
}

TEST_F(AppTest, AppInfoCarriesSettingsClientAssetAndWorkDir) {
  config::RegisterURL = "https://panel.test/join/";
  config::PanelAPIBase = "https://panel.test";
  // The config URL comes back untrimmed, spaces included.
  config::KelvoTurnConfigURL = " https://panel.test/cfg/ ";
  config::FreeTurnVersion = "v1.8.0";
  Json want = {{"brand", "Kelvo Zizo Dadevod"},
               {"register_url", "https://panel.test/join/"},
               {"panel_api_base", "https://panel.test"},
               {"kelvoturn_config_url", " https://panel.test/cfg/ "},
               {"freeturn_version", "v1.8.0"},
               {"client_asset", "client-darwin-amd64"},
               {"work_dir", tmp.file("work")}};
  EXPECT_EQ(call("GetAppInfo").value().dump(), want.dump());
  // GetAppInfo creates the working directory as it resolves it.
  EXPECT_TRUE(base::exists(tmp.file("work")));

  // The asset is read from the environment on each call.
  env.set("FREETURN_CLIENT_ASSET", "client-linux-amd64");
  EXPECT_EQ(call("GetAppInfo").value()["client_asset"], "client-linux-amd64");

  // A working directory that cannot be created leaves the field empty.
  ASSERT_TRUE(base::writeFileAtomic(tmp.file("file"), "", base::kPublicFile));
  // No folder can be created below a regular file, so resolving the path fails, and the field is
  // left empty instead of the call failing.
  env.set("KELVOTURN_WORKDIR", tmp.file("file/work"));
  EXPECT_EQ(call("GetAppInfo").value()["work_dir"], "");
}

TEST_F(AppTest, RevealInFinderTrimsAndNeedsAPath) {
  // Empty and whitespace-only paths are refused before any command runs.
  for (const char* blank : {"", "   \t"}) {
    auto r = call("RevealInFinder", Json::array({blank}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no config path available");
  }
  EXPECT_TRUE(fake.calls().empty());
  // The path is trimmed, and the space in "key 1.conf" is harmless because commands are passed as
  // argument vectors.
  ASSERT_TRUE(call("RevealInFinder", Json::array({"  " + tmp.file("work/wireguard/key 1.conf") + " \n"})));
  // On Linux the containing folder opens; macOS selects the file ("open" "-R" path).
  EXPECT_EQ(fake.vectors(), (std::vector<std::vector<std::string>>{{"xdg-open", tmp.file("work/wireguard")}}));
}

TEST_F(AppTest, OpenersUseTheirAddressesAndReportRefusals) {
  config::RegisterURL = "https://panel.test/register";
  ASSERT_TRUE(call("OpenRegisterURL"));
  ASSERT_TRUE(call("OpenWireGuardDownload"));
  ASSERT_TRUE(call("OpenExternalURL", Json::array({" https://docs.test/a?b=c "})));
  // Each address is trimmed before it is opened.
  EXPECT_EQ(fake.vectors(), (std::vector<std::vector<std::string>>{
                                {"xdg-open", "https://panel.test/register"},
                                {"xdg-open", "https://apps.apple.com/app/wireguard/id1451685025"},
                                {"xdg-open", "https://docs.test/a?b=c"}}));
  // The refusal happens before the runner is reached, so the number of calls stays at 3.
  auto refused = call("OpenExternalURL", Json::array({"file:///etc/passwd"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing to open non-http(s) url");
  EXPECT_EQ(fake.calls().size(), 3u);

  fake.handler = [](const base::Command&) { return base::FakeRunner::failure(3, "no browser\n"); };
  auto failed = call("OpenRegisterURL");
  ASSERT_FALSE(failed);
  // The runner's exit status and its stderr, without the trailing newline, appear in the error.
  EXPECT_EQ(failed.error().message(), "open url: exit status 3 — no browser");
}

TEST_F(AppTest, WireGuardAppInstalledLooksForTheApplicationsEntry) {
  // ScopedSystemRoot makes the Applications folder resolve inside tmp.
  osutil::ScopedSystemRoot root(tmp.path());
  EXPECT_EQ(call("WireGuardAppInstalled").value(), false);
  // A link to nothing is no app.
  ASSERT_TRUE(base::mkdirAll(tmp.file("Applications")));
  // A link to an app bundle that does not exist yet.
  ASSERT_EQ(::symlink(tmp.file("Trash/WireGuard.app").c_str(), tmp.file("Applications/WireGuard.app").c_str()), 0);
  EXPECT_EQ(call("WireGuardAppInstalled").value(), false);
  // Once the target exists, the same link counts as the app.
  ASSERT_TRUE(base::mkdirAll(tmp.file("Trash/WireGuard.app/Contents")));
  EXPECT_EQ(call("WireGuardAppInstalled").value(), true) << "a link to the app is the app";
  ASSERT_TRUE(base::removeFile(tmp.file("Applications/WireGuard.app")));
  ASSERT_TRUE(base::mkdirAll(tmp.file("Applications/WireGuard.app/Contents")));
  EXPECT_EQ(call("WireGuardAppInstalled").value(), true);
}

TEST_F(AppTest, EventsWaitForStartupAndHooksTearDown) {
  app->emit("connect-failed", Json{{"connected", false}});  // before startup: dropped, no error
  FakeContext ctx;
  app->startup(ctx);
  app->emit("update-available", Json{{"available", true}});
  // except drops the bootstrap events that startup begins on its own.
  EXPECT_EQ(ctx.except("bootstrap"), (std::vector<std::pair<std::string, Json>>{{"update-available", {{"available", true}}}}));

  EXPECT_FALSE(app->beforeClose(ctx)) << "the close always goes ahead";
  app->shutdown(ctx);
  app->emit("update-available", Json{{"available", true}});  // the shell's context has ended
  EXPECT_EQ(ctx.except("bootstrap").size(), 1u);
  app->teardownNetworking("main-exit");
  // Three complete teardown runs: beforeClose and shutdown each start one, and the explicit call
  // adds a third, so a repeated teardown is not skipped.
  std::vector<std::string> runs;
  for (const auto& l : logLines()) {
    if (base::hasPrefix(l, "app: teardownNetworking (")) runs.push_back(l);
  }
  EXPECT_EQ(runs, (std::vector<std::string>{
                            "app: teardownNetworking (beforeClose) begin", "app: teardownNetworking (beforeClose) done",
                            "app: teardownNetworking (shutdown) begin", "app: teardownNetworking (shutdown) done",
                            "app: teardownNetworking (main-exit) begin", "app: teardownNetworking (main-exit) done"}));
}

TEST_F(AppTest, TunnelBridgeMethodsAndTeardownUseTheTunnelManager) {
  osutil::ScopedSystemRoot root(tmp.path());
  // PATH points at a folder that does not exist, so no tool is found and WireGuardInstalled is
  // false.
  env.set("PATH", tmp.file("no-tools"));
  EXPECT_EQ(call("GetLastConfPath").value(), "");
  EXPECT_EQ(call("GetConfContents").error().message(), "no config written yet");
  EXPECT_EQ(call("WireGuardInstalled").value(), false);
  EXPECT_EQ(call("OpenWireGuardApp").error().message(), "WireGuard is not installed");

  // Writing through the manager records the last config path and key name that the bridge methods
  // then report.
  auto path = app::AppTestAccess::wg(*app).WriteConfig("key 1", "[Interface]\n");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(call("GetLastConfPath").value(), *path);
  EXPECT_EQ(call("GetConfContents").value(), "[Interface]\n");
  Json st = call("GetConnectionStatus").value();
  EXPECT_EQ(st["conf_path"], *path);
  EXPECT_EQ(st["key_name"], "key 1");
  // The interface is named after the key as given, space included.
  EXPECT_EQ(st["interface"], "key 1");
  EXPECT_EQ(st["connected"], false);
  // A blank path falls back to the last written config.
  ASSERT_TRUE(call("RevealInFinder", Json::array({"  "})));
  EXPECT_EQ(fake.vectors().back(), (std::vector<std::string>{"xdg-open", base::dirName(*path)}));

  // clear drops the earlier opener calls, so only teardown's commands remain.
  fake.clear();
  app->teardownNetworking("signal");
  auto lines = logLines();
  // Gives the index of the first line with the prefix, or lines.size() when there is none, so the
  // last check proves the done line exists.
  auto at = [&](const std::string& prefix) {
    return std::ranges::find_if(lines, [&](const std::string& l) { return base::hasPrefix(l, prefix); }) - lines.begin();
  };
  // The tunnel's Down runs between the teardown's begin and done lines.
  EXPECT_LT(at("app: teardownNetworking (signal) begin"), at("wireguard: Down begin iface=\"key 1\""));
  EXPECT_LT(at("wireguard: Down done"), at("app: teardownNetworking (signal) done"));
  EXPECT_LT(at("app: teardownNetworking (signal) done"), static_cast<long>(lines.size()));
  // The network restore of Down looked at the default route.
  auto calls = fake.vectors();
  EXPECT_NE(std::ranges::find(calls, std::vector<std::string>{"route", "-n", "get", "default"}), calls.end());
}

TEST_F(AppTest, DisconnectAndEmergencyRestoreReportTheTunnelsOutcome) {
  env.set("PATH", tmp.file("no-tools"));
  FakeContext ctx;
  app->startup(ctx);
  // Every tool answers, but `route get default` shows no default route to keep.
  auto refused = call("Disconnect");
  ASSERT_FALSE(refused);
  const auto* te = refused.error().find<wireguard::ToolError>();
  ASSERT_NE(te, nullptr) << refused.error().message();
  // The error's message is exactly the ToolError's text, not wrapped in further words.
  EXPECT_EQ(te->Code, "wg_needs_admin");
  EXPECT_EQ(refused.error().message(), te->text());

  // EmergencyDisconnect fails the same way but still emits one emergency-disconnect event carrying
  // the error code and the message.
  auto failed = call("EmergencyDisconnect");
  ASSERT_FALSE(failed);
  auto events = ctx.except("bootstrap");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "emergency-disconnect");
  EXPECT_EQ(events[0].second["error_code"], "wg_needs_admin");
  EXPECT_EQ(events[0].second["connected"], false);
  EXPECT_EQ(events[0].second["message"], failed.error().message());

  // Now route get default shows a default route, and every other command succeeds.
  fake.handler = [](const base::Command& c) {
    if (c.program == "route" && c.args == std::vector<std::string>{"-n", "get", "default"}) {
      return base::FakeRunner::success("   route to: default\n    gateway: 192.168.1.1\n  interface: en0\n");
    }
    return base::FakeRunner::success();
  };
  auto down = call("Disconnect");
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ((*down)["connected"], false);
  auto restored = call("RestoreNetwork");
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ((*restored)["message"], "Network restored — VPN routes cleared and default route verified");
  EXPECT_EQ((*restored)["connected"], false);
  events = ctx.except("bootstrap");
  ASSERT_EQ(events.size(), 2u);  // once per restore, RestoreNetwork included
  // The event carries exactly the result RestoreNetwork returned.
  EXPECT_EQ(events[1], (std::pair<std::string, Json>{"emergency-disconnect", *restored}));
  app->shutdown(ctx);
}

TEST(AppTasks, FinishedTasksAreJoinedAndRunningOnesStopAtDestruction) {
  auto a = app::NewApp();
  std::atomic<int> finished{0};
  for (int i = 0; i < 50; ++i) {
    // Each task is waited for before the next spawn, so every earlier task has already returned
    // when spawn runs.
    app::AppTestAccess::spawn(*a, [&](std::stop_token) { ++finished; });
    while (finished.load() <= i) std::this_thread::yield();
  }
  // Each spawn joins the ones that returned before it: only the latest few can remain.
  EXPECT_LE(app::AppTestAccess::taskCount(*a), 2u);
  std::atomic<bool> stopped{false};
  // This task ends only after a stop is requested, so stopped becomes true only if destroying the
  // App both requests the stop and waits for the task.
  app::AppTestAccess::spawn(*a, [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopped = true;
  });
  a.reset();
  EXPECT_TRUE(stopped);
}

}  // namespace
