// The application object: the one owner of the long-lived collaborators, the bridge
// methods the front end calls, the events it receives and the shell's hooks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/account.h"
#include "app/app_info.h"
#include "app/bootstrap_status.h"
#include "base/error.h"
#include "base/json.h"
#include "panel/client.h"
#include "shell/shell.h"
#include "wireguard/manager.h"

namespace app {

// The App Store page of the official WireGuard app.
inline constexpr const char* kWireGuardDownloadURL = "https://apps.apple.com/app/wireguard/id1451685025";
inline constexpr const char* kWireGuardAppPath = "/Applications/WireGuard.app";

class App {
 public:
  App();
  // Stops and joins the background tasks.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Hooks called by the shell.
  void startup(shell::Context& ctx);
  bool beforeClose(shell::Context& ctx);
  void shutdown(shell::Context& ctx);

  // Every bridge method, in the order they are bound.
  std::vector<shell::Binding> bindings();

  // Bridge methods. Each is a short forwarding function; a method whose subsystem has not
  // landed yet returns the empty value of its result type.
  AppInfo GetAppInfo();
  std::string GetAppVersion();
  std::string GetPlatform();
  BootstrapStatus GetBootstrapStatus();
  void RetryBootstrap();
  base::Result<base::Json> Login(const std::string& login, const std::string& password);
  base::Result<base::Json> RestoreSession();
  base::Result<std::vector<panel::Key>> ListKeys();
  base::Json ListKeysStatus();
  void Logout();
  base::Result<base::Json> Connect(const std::string& keyRef);
  base::Result<base::Json> Disconnect();
  base::Result<base::Json> EmergencyDisconnect();
  base::Result<base::Json> RestoreNetwork();
  base::Json GetConnectionStatus();
  std::string GetLastConfPath();
  base::Result<std::string> GetConfContents();
  base::Result<void> RevealInFinder(const std::string& path);
  base::Result<void> OpenRegisterURL();
  base::Result<void> OpenWireGuardDownload();
  std::string GetWireGuardDownloadURL();
  base::Result<void> OpenExternalURL(const std::string& url);
  base::Result<void> OpenWireGuardApp();
  bool WireGuardAppInstalled();
  bool WireGuardInstalled();
  base::Result<base::Json> StartFreeTurn();
  base::Result<base::Json> StopFreeTurn();
  base::Result<base::Json> RestartFreeTurn();
  base::Result<base::Json> RedownloadFreeTurn();
  base::Json GetFreeTurnStatus();
  std::vector<std::string> GetProxyLogs();
  std::string GetProxyLogPath();
  void ClearProxyLogs();
  base::Json GetFreeTurnLaunchDefaults();
  base::Result<base::Json> ResetFreeTurnLaunchPrefs();
  base::Json GetClientPrefs();
  base::Result<void> SetClientPrefs(const base::Json& prefs);
  base::Json CheckForUpdates();
  base::Result<base::Json> DownloadUpdate(const std::string& url);

  // Sends an event to the page; skipped silently until startup has handed over the
  // shell's context. Callable from any thread.
  void emit(const std::string& event, const base::Json& data);

  // Tunnel down, then proxy stopped; runs are strictly one after another. Never fails:
  // errors only reach the log. Reasons: "signal", "beforeClose", "shutdown", "main-exit".
  void teardownNetworking(const std::string& reason);

 private:
  friend struct AppTestAccess;

  // The start-up sequence, run in the background by startup and RetryBootstrap.
  void runBootstrap(std::stop_token stop);
  // Starts an owned background task; the destructor stops and joins it. Tasks that have
  // already returned are joined on the next spawn, so a long run does not pile them up.
  void spawn(std::function<void(std::stop_token)> task);
  // The account flows' view of this object: the panel client, background tasks, the
  // desktop-meta report, the tunnel and the relay configuration in force.
  AccountContext accountContext();
  // One desktop-meta report with the panel client's current login and token; its result
  // is dropped.
  void sendDesktopMeta();
  // A report at once and then every 30 minutes until stopped; started by the bootstrap
  // each time it reaches its ready phase.
  void metaHeartbeatLoop(std::stop_token stop);
  // One update check; emits "update-available" with the result only when there is one.
  // Started by the bootstrap each time it reaches its ready phase.
  void quietUpdateCheck();

  // Set by startup, cleared by shutdown; guarded by ctxMu, held while an event is emitted.
  shell::Context* ctx = nullptr;
  std::mutex ctxMu;
  // Guards kelvoturn, kelvoturnSvc, boot and bootDone.
  std::mutex mu;
  std::mutex teardownMu;
  // proxy (the free-turn supervisor, freeturn::Manager) joins here when it lands.
  panel::Client panel;
  wireguard::Manager wg;  // the tunnel manager
  // kelvoturn (config::KelvoTurnConfig, the relay configuration in force) joins here
  // when it lands.
  std::string kelvoturnSvc;
  BootstrapStatus boot;
  bool bootDone = false;

  // A background task and whether it has returned, so finished ones can be joined early.
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasksMu;
  std::vector<Task> tasks;  // guarded by tasksMu
};

// The application object with its initial values.
std::unique_ptr<App> NewApp();

}  // namespace app
