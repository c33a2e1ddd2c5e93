// The tunnel manager: the one object through which the application handles WireGuard.
// It stores the chosen key's config as a file, brings the tunnel up embedded (our engine
// on a utun device) or with the official tools (wg-quick), takes it down with a full
// network restore, and reports the connection status.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "netjournal/journal.h"
#include "wireguard/mode.h"
#include "wireguard/net_state.h"
#include "wireguard/status.h"
#include "wireguard/userspace.h"

namespace wireguard {

inline constexpr char kWireGuardAppBundle[] = "/Applications/WireGuard.app";

class Manager {
 public:
  // The journal lives in the working directory as netjournal::kFileName.
  Manager();
  // The journal at `journalPath` ("": memory only).
  explicit Manager(std::string journalPath);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Writes the config as "<sanitised key>.conf" in the WireGuard folder (mode 0600).
  base::Result<std::string> WriteConfig(const std::string& keyName, std::string_view bytes);
  void SetFromCache(bool fromCache);
  // Every failure it produces itself is a ToolError.
  base::Result<void> UpWithOptions(const UpOptions& options);
  base::Result<void> Up();
  // Both complete every step and report the first error in order: restore, then the
  // official tools (when they had brought the tunnel up).
  base::Result<void> Down();
  base::Result<void> EmergencyDisconnect();
  // Never fails; problems show in Message.
  wireguard::Status Status();
  std::string LastConfPath();
  base::Result<std::string> ReadConfContents();
  // Undoes what a process that ended while connected left in the network journal; run at
  // start before anything else touches the network.
  void ReplayNetworkJournal();
  // The journal, shared with the proxy supervisor for its host pins.
  std::shared_ptr<netjournal::Journal> NetworkJournal() { return net_.journalPtr(); }

 private:
  friend struct ManagerTestAccess;

  // The macOS network state and the embedded tunnel this manager owns.
  DarwinNet& darwinNet() { return net_; }
  Userspace& userspace() { return us_; }

  base::Result<void> upUserspaceOnly(const std::string& confPath, bool freeTurnRunning);
  base::Result<void> upExternalOnly(const std::string& confPath, const std::string& iface);
  base::Result<void> upAuto(const std::string& confPath, const std::string& iface, bool freeTurnRunning);
  void markUserspaceUp(const std::string& utun);
  void markSystemUp();
  // Down and EmergencyDisconnect up to the network restore; `what` names them in the log.
  // The emergency path stops the tunnels without the prompt and asks once afterwards.
  struct TeardownResult {
    base::Result<void> us;
    base::Result<void> sys;
    bool systemWasUp = false;
    // `wg-quick down` runs on every teardown, but its refusal is news only when the
    // official tools brought the tunnel up: after an embedded tunnel it always fails
    // ("is not a WireGuard interface") though the disconnect succeeded.
    base::Result<void> reportedSys() const { return systemWasUp ? sys : base::Result<void>{}; }
  };
  TeardownResult stopTunnels(std::string_view what, bool promptAllowed);

  DarwinNet net_;
  Userspace us_{net_};

  std::mutex mu;
  std::string confPath;
  std::string iface;
  std::string keyName;
  bool active = false;
  TunnelBackend backend = TunnelBackend::None;
  bool fromCache = false;
};

// The official app's bundle is there: an entry that resolves (a link to nothing is no app).
bool wireGuardAppExists();
// The app bundle exists, or wg-quick or wg is on the search path.
bool wireGuardInstalled();
base::Result<void> openWireGuardApp();

}  // namespace wireguard
