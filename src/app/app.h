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
#include "base/json_fwd.h"
#include "config/kelvoturn.h"
#include "freeturn/manager.h"
#include "panel/client.h"
#include "wireguard/manager.h"

namespace shell {
class Context;
struct Binding;
}  // namespace shell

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

  // Bridge methods, each a short forwarding function to the flow that does the work.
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
  // The start-up status: sets the phase, message, error and ready flag, refreshes
  // proxy_running and publishes the record as the "bootstrap" event.
  void setBoot(const std::string& phase, const std::string& message, const std::string& error = "",
               bool ready = false);

  // The relay configuration of a service (never fails: cache and built-in fallbacks), and
  // the same made the one in force with the proxy restarted when it changed.
  config::KelvoTurnConfig ensureKelvoTurnConfigForService(const std::string& service);
  base::Result<config::KelvoTurnConfig> applyKelvoTurnForService(const std::string& service);
  // Waits up to 2 s, checking every 50 ms, while the proxy still reports running.
  void waitProxyStopped();
  // The proxy's status after a control step, or that step's error.
  base::Result<base::Json> proxyStatusOr(const base::Result<void>& step);

  // The connect flow's steps.
  void finishWGBringUp();
  wireguard::Status applyConnectFailure(const base::Error& err, bool fromCache, wireguard::TunnelMode mode);
  // Publishes a failure record as "connect-failed" and returns it as the error `text`.
  base::Result<base::Json> connectFailed(const wireguard::Status& st, const std::string& text);

  // One desktop-meta report with the panel client's current login and token; its result
  // is dropped.
  void sendDesktopMeta();
  // A report at once and then every 30 minutes until stopped; started by the bootstrap
  // each time it reaches its ready phase.
  void metaHeartbeatLoop(std::stop_token stop);
  // One update check; emits "update-available" with the result only when there is one.
  // Started by the bootstrap each time it reaches its ready phase.
  void quietUpdateCheck();

  // Set by startup, cleared by shutdown; guarded by ctxMu_, held while an event is emitted.
  shell::Context* ctx = nullptr;
  std::mutex ctxMu_;
  // Guards kelvoturn, kelvoturnSvc, boot and bootDone. Held while the start-up status asks
  // the proxy whether it runs (the supervisor never calls back into the App).
  std::mutex mu;
  std::mutex teardownMu;
  freeturn::Manager proxy;  // the free-turn client's supervisor
  panel::Client panel;
  wireguard::Manager wg;  // the tunnel manager
  config::KelvoTurnConfig kelvoturn;  // the relay configuration in force
  std::string kelvoturnSvc;           // its service; empty for the default service
  BootstrapStatus boot;
  bool bootDone = false;

  // A background task and whether it has returned, so finished ones can be joined early.
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;  // guarded by tasksMu_
};

// The application object with its initial values.
std::unique_ptr<App> NewApp();

}  // namespace app
