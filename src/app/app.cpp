/*
 * Implements the App object behind the shell's bridge. It owns the panel client, the WireGuard
 * controller and the proxy, and it runs background work as tracked jthreads. Each account method
 * builds a fresh AccountContext, whose callbacks capture this, and passes it to the flows in
 * account.cpp. The shell context pointer is set at startup and cleared at shutdown under ctxMu_,
 * so emit drops events outside that window. The destructor asks every task to stop and then joins
 * it.
 */
#include "app/app.h"

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/constants.h"
#include "config/settings.h"
#include "freeturn/launch.h"
#include "osutil/open.h"
#include "osutil/system_path.h"
#include "prefs/prefs.h"
#include "shell/shell.h"
#include "telemetry/telemetry.h"
#include "workdir/workdir.h"

namespace app {

// The proxy is wired to the WireGuard controller's network journal at construction, before any
// bridge call or hook can run.
App::App() : panel(config::PanelAPIBase) {
  proxy.SetNetworkJournal(wg.NetworkJournal());
  proxy.FollowGateway(true);
}

App::~App() {
  std::vector<Task> running;
  {
    std::lock_guard lock(tasksMu_);
    // The tasks are moved out under the lock and joined outside it. A running task that calls
    // spawn also takes tasksMu_, so joining under the lock could deadlock.
    running.swap(tasks_);
  }
  // All tasks are asked to stop before any is joined, so they wind down together instead of one
  // after another.
  for (auto& t : running) t.thread.request_stop();
  running.clear();  // joins
}

std::unique_ptr<App> NewApp() { return std::make_unique<App>(); }

void App::spawn(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(tasksMu_);
  // A finished task only has its thread's return left, so joining it here is immediate.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // done is shared with the thread, so the flag outlives whichever of the two ends first. It is
  // set only after the task returns.
  std::jthread thread([task = std::move(task), done](std::stop_token stop) {
    task(stop);
    done->store(true);
  });
  tasks_.push_back(Task{std::move(done), std::move(thread)});
}

// ---- hooks

void App::startup(shell::Context& c) {
  {
    std::lock_guard lock(ctxMu_);
    // The context is set before bootstrap is spawned, so events from bootstrap can reach the
    // shell.
    ctx = &c;
  }
  spawn([this](std::stop_token stop) { runBootstrap(stop); });
}

bool App::beforeClose(shell::Context&) {
  teardownNetworking("beforeClose");
  return false;  // the close always goes ahead
}

// The shell's context ends with its run: no event may reach it afterwards.
void App::shutdown(shell::Context&) {
  // Networking is torn down before the pointer is cleared, so events emitted during teardown still
  // reach the shell.
  teardownNetworking("shutdown");
  std::lock_guard lock(ctxMu_);
  ctx = nullptr;
}

void App::emit(const std::string& event, const base::Json& data) {
  std::lock_guard lock(ctxMu_);
  // The lock is held across the emit, so shutdown cannot clear the pointer in the middle of a
  // call.
  if (ctx != nullptr) ctx->emit(event, data);
}

// ---- bridge methods

AppInfo App::GetAppInfo() {
  // A failed work-directory lookup shows as an empty WorkDir, not as an error.
  auto dir = workdir::Path();
  return AppInfo{.Brand = config::kProductName,
                 .RegisterURL = config::RegisterURL,
                 .PanelAPIBase = config::PanelAPIBase,
                 .KelvoTurnConfigURL = config::KelvoTurnConfigURL,
                 .FreeTurnVersion = config::FreeTurnVersion,
                 .ClientAsset = config::ClientAssetName(),
                 .WorkDir = dir ? *dir : ""};
}

std::string App::GetAppVersion() { return config::kAppVersion; }
std::string App::GetPlatform() { return config::kPlatform; }

// ---- account (app/account.h)

base::Result<base::Json> App::Login(const std::string& login, const std::string& password) {
  auto c = accountContext();
  auto r = signIn(c, login, password);
  if (!r) return base::fail(r.error());
  return toJson(*r);
}

base::Result<base::Json> App::RestoreSession() {
  auto c = accountContext();
  auto r = restoreSession(c);
  if (!r) return base::fail(r.error());
  // JSON null means no session was saved.
  return *r ? toJson(**r) : base::Json(nullptr);
}

base::Result<std::vector<panel::Key>> App::ListKeys() {
  auto c = accountContext();
  return listKeys(c);
}

base::Json App::ListKeysStatus() {
  auto c = accountContext();
  return toJson(listKeysStatus(c));
}

void App::Logout() {
  auto c = accountContext();
  signOut(c);
}

AccountContext App::accountContext() {
  return AccountContext{
      .panel = panel,
      .background = [this](std::function<void()> task) { spawn([task = std::move(task)](std::stop_token) { task(); }); },
      .sendDesktopMeta = [this] { sendDesktopMeta(); },
      .tunnelDown = [this] { (void)wg.Down(); },
      .resetRelayConfig =
          [this] {
            // The relay configuration and its service are cleared together under mu.
            std::lock_guard lock(mu);
            kelvoturn = config::KelvoTurnConfig{};
            kelvoturnSvc.clear();
          },
  };
}

// The send result is ignored, so a failed report never reaches the caller.
void App::sendDesktopMeta() { (void)telemetry::Send(panel.LoginName(), panel.Token()); }

void App::metaHeartbeatLoop(std::stop_token stop) {
  telemetry::heartbeatLoop([this] { sendDesktopMeta(); }, stop);
}

std::string App::GetLastConfPath() { return wg.LastConfPath(); }
base::Result<std::string> App::GetConfContents() { return wg.ReadConfContents(); }

base::Result<void> App::RevealInFinder(const std::string& path) {
  std::string target = base::trimSpace(path);
  // An empty path falls back to the last written config. If that is empty too, the call fails.
  if (target.empty()) target = GetLastConfPath();
  if (target.empty()) return base::fail(base::Error("no config path available"));
  return osutil::RevealPath(target);
}

base::Result<void> App::OpenRegisterURL() { return osutil::OpenURL(config::RegisterURL); }
base::Result<void> App::OpenWireGuardDownload() { return osutil::OpenURL(kWireGuardDownloadURL); }
std::string App::GetWireGuardDownloadURL() { return kWireGuardDownloadURL; }
base::Result<void> App::OpenExternalURL(const std::string& url) { return osutil::OpenURL(url); }
base::Result<void> App::OpenWireGuardApp() { return wireguard::openWireGuardApp(); }

bool App::WireGuardAppInstalled() { return wireguard::wireGuardAppExists(); }
bool App::WireGuardInstalled() { return wireguard::wireGuardInstalled(); }

base::Json App::GetFreeTurnLaunchDefaults() { return freeturn::LaunchDefaults(); }

// The running proxy is left alone; the reset values apply at its next start.
base::Result<base::Json> App::ResetFreeTurnLaunchPrefs() {
  // A load failure starts from the defaults. Only the free-turn launch settings are reset, then
  // saved and returned.
  prefs::Prefs reset = prefs::Load().value_or(prefs::Defaults()).ResetFreeTurnLaunch();
  if (auto saved = prefs::Save(reset); !saved) return base::fail(saved.error());
  return prefs::toJson(reset);
}
// A damaged or unreadable file shows as the defaults; the error is not the page's concern.
base::Json App::GetClientPrefs() { return prefs::toJson(prefs::Load().value_or(prefs::Defaults())); }
base::Result<void> App::SetClientPrefs(const base::Json& json) {
  // Nothing is saved when decoding fails.
  auto decoded = prefs::fromJson(json);
  if (!decoded) return base::fail(decoded.error());
  return prefs::Save(*decoded);
}

}  // namespace app
