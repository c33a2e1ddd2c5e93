/*
 * Lists every bridge method the front end can call. Each is built by bridge::method from a member
 * function of this App, under the name the page uses, which is the member function's own name. The
 * argument count and types each method accepts are read from that member function's signature.
 */
#include "app/app.h"
#include "app/binding.h"

namespace app {

// Each binding captures *this by reference, so the App must outlive the shell's run. Arguments are
// checked against the signature: Connect takes one string, so a call with [] fails with "Connect:
// expected 1 argument, got 0", and a call with [5] fails with "Connect: argument 1 must be a
// string, got number".
std::vector<shell::Binding> App::bindings() {
  using bridge::method;
  // A new bridge method needs its own line here. Its parameter and result types must be ones
  // binding.h accepts; a result without toJson trips its static_assert, and a parameter type
  // without T::fromJson does not compile.
  return {
      method("GetAppInfo", *this, &App::GetAppInfo),
      method("GetAppVersion", *this, &App::GetAppVersion),
      method("GetPlatform", *this, &App::GetPlatform),
      method("GetBootstrapStatus", *this, &App::GetBootstrapStatus),
      method("RetryBootstrap", *this, &App::RetryBootstrap),
      method("Login", *this, &App::Login),
      method("RestoreSession", *this, &App::RestoreSession),
      method("ListKeys", *this, &App::ListKeys),
      method("ListKeysStatus", *this, &App::ListKeysStatus),
      method("Logout", *this, &App::Logout),
      method("Connect", *this, &App::Connect),
      method("Disconnect", *this, &App::Disconnect),
      method("EmergencyDisconnect", *this, &App::EmergencyDisconnect),
      method("RestoreNetwork", *this, &App::RestoreNetwork),
      method("GetConnectionStatus", *this, &App::GetConnectionStatus),
      method("GetLastConfPath", *this, &App::GetLastConfPath),
      method("GetConfContents", *this, &App::GetConfContents),
      method("RevealInFinder", *this, &App::RevealInFinder),
      method("OpenRegisterURL", *this, &App::OpenRegisterURL),
      method("OpenWireGuardDownload", *this, &App::OpenWireGuardDownload),
      method("GetWireGuardDownloadURL", *this, &App::GetWireGuardDownloadURL),
      method("OpenExternalURL", *this, &App::OpenExternalURL),
      method("OpenWireGuardApp", *this, &App::OpenWireGuardApp),
      method("WireGuardAppInstalled", *this, &App::WireGuardAppInstalled),
      method("WireGuardInstalled", *this, &App::WireGuardInstalled),
      method("StartFreeTurn", *this, &App::StartFreeTurn),
      method("StopFreeTurn", *this, &App::StopFreeTurn),
      method("RestartFreeTurn", *this, &App::RestartFreeTurn),
      method("RedownloadFreeTurn", *this, &App::RedownloadFreeTurn),
      method("GetFreeTurnStatus", *this, &App::GetFreeTurnStatus),
      method("GetProxyLogs", *this, &App::GetProxyLogs),
      method("GetProxyLogPath", *this, &App::GetProxyLogPath),
      method("ClearProxyLogs", *this, &App::ClearProxyLogs),
      method("GetFreeTurnLaunchDefaults", *this, &App::GetFreeTurnLaunchDefaults),
      method("ResetFreeTurnLaunchPrefs", *this, &App::ResetFreeTurnLaunchPrefs),
      method("GetClientPrefs", *this, &App::GetClientPrefs),
      method("SetClientPrefs", *this, &App::SetClientPrefs),
      method("CheckForUpdates", *this, &App::CheckForUpdates),
      method("DownloadUpdate", *this, &App::DownloadUpdate),
  };
}

}  // namespace app
