// Host-route pins: every IPv4 address the free-turn client talks to (the relay peer, the
// TURN servers and DNS servers it prints) gets a host route through the physical LAN
// gateway, found before the tunnel exists, so that relay traffic never enters the tunnel
// it carries. Pins are verified with `route -n get`, re-asserted on demand and by a
// short-lived watchdog, and deleted when the proxy stops. Route changes that are refused
// are retried once through "/usr/bin/sudo -n", which never prompts.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time_types.h"

namespace netjournal {
class Journal;
}  // namespace netjournal

namespace freeturn {

// What the pin record needs from the supervisor that owns it. The hooks take the
// supervisor's own lock; the pin record never calls them while holding its own.
struct PinHooks {
  std::function<void(std::string_view)> log;  // an entry of the supervisor's log
  std::function<void()> markRoutesReady;
  std::function<bool()> nativePinsEnabled;
};

class pinnedRoutes {
 public:
  explicit pinnedRoutes(PinHooks hooks);
  // Stops and joins a running watchdog.
  ~pinnedRoutes();
  pinnedRoutes(const pinnedRoutes&) = delete;
  pinnedRoutes& operator=(const pinnedRoutes&) = delete;

  // Pins are written down in the network journal before they are made and crossed out
  // once deleted, so a process killed while connected leaves them for the next start.
  void setJournal(std::shared_ptr<netjournal::Journal> journal);

  void SnapshotGateway();
  // The relay peer of the current start; a host name is never pinned.
  void pinPeerHost(std::string_view host);
  // Every text that enters the supervisor's log.
  void noteRouteLine(std::string_view text);
  void ReassertPins();
  // `nativePins` and `routesReady` are the supervisor's flags, read under its lock.
  base::Result<void> VerifyHostRoutes(bool nativePins, bool routesReady);
  void StartPinWatchdog(base::Duration total);
  void StopPinWatchdog();
  // While the proxy runs, the LAN gateway is looked up every kGatewayPoll; when it
  // changed (another network, a new DHCP router, a wake from sleep) the pins move to
  // the new one and the old host routes go. Idempotent; stopped by clearPinnedRoutes.
  void StartGatewayWatch();
  void StopGatewayWatch();
  // Stops the watchdog, deletes every tracked route and empties the record.
  void clearPinnedRoutes();

 private:
  friend struct PinsTestAccess;

  // One look: moves the pins when the gateway is another than the one they use.
  void followGateway();
  // The addresses tracked for re-assertion and deletion, and the gateway.
  std::vector<std::string> trackedRemotes();
  std::string gatewaySnapshot();
  void ensureHostPin(std::string_view address);
  void rememberDNSHost(std::string_view address);
  // Called with mu held; returns the entry for the caller to log after unlocking.
  std::string resolveDarwinGatewayLocked();
  void logEntry(std::string_view text);
  void logGatewayUnavailable(const base::Error& err);
  // The watchdog task: a 5 s ticker until `total` has passed or `stop` fires.
  void runPinWatchdog(std::stop_source stop, base::Duration total);

  std::shared_ptr<netjournal::Journal> currentJournal();

  PinHooks hooks_;
  std::mutex mu;
  std::shared_ptr<netjournal::Journal> journal_;
  std::string gateway;
  std::optional<base::Error> gwErr;
  bool gwLogged = false;
  std::set<std::string> remotes;
  std::set<std::string> attempted;
  std::set<std::string> fromAddHost;
  std::string peerHost;
  std::set<std::string> dnsHosts;
  // The running watchdog's stop signal, and the watchdog threads not yet joined. They are
  // joined when the next one starts, when the pins are cleared and when the record goes.
  std::optional<std::stop_source> watchCancel;
  std::vector<std::jthread> watchdogs_;
  std::jthread gatewayWatch_;  // guarded by watchMu_, never by mu (it takes mu itself)
  std::mutex watchMu_;
  // Re-assertions (connect flow, watchdog, gateway watch) run one after another: two at
  // once would delete and add the same host routes through different gateways. Held
  // while the route tools run; never taken with mu held. Recursive: the gateway watch
  // re-asserts while holding it.
  std::recursive_mutex reassertMu_;
};

inline constexpr base::Duration kGatewayPoll = std::chrono::seconds(2);

// The pinnable address of an "add host" line in the client's or the routes script's
// output; "" when the line has none.
std::string extractAddHostRemote(std::string_view line);

}  // namespace freeturn
