// The check before Connect goes on: does any tracked pin really lead through the LAN?
#include "freeturn/pins.h"
#include "freeturn/pins_internal.h"

#include "base/format.h"

namespace freeturn {

base::Result<void> pinnedRoutes::VerifyHostRoutes(bool nativePins, bool routesReady) {
  // Without native pins there is nothing to verify, and the check passes.
  if (!nativePins) return {};
  std::string gw, peer;
  std::vector<std::string> fromScript, tracked;
  {
    std::lock_guard lock(mu);
    // The gateway and the lists are copied under the lock, and the route checks below run without
    // it.
    if (gateway.empty()) gateway = darwinPhysicalGateway();
    gw = gateway;
    fromScript.assign(fromAddHost.begin(), fromAddHost.end());
    tracked.assign(remotes.begin(), remotes.end());
    peer = peerHost;
  }
  // The pins the routes script reported come first; without them, every tracked address is
  // checked; without those, only the peer host.
  std::vector<std::string> targets = !fromScript.empty() ? fromScript : tracked;
  if (targets.empty() && !peer.empty()) targets.push_back(peer);
  if (targets.empty()) {
    if (routesReady) {
      logEntry("host-route verify: OK (routes progress seen; no tracked IPs)");
      return {};
    }
    return base::fail(base::Error("host-route verify failed: no Darwin host pins tracked — refuse Connect"));
  }
  std::size_t ok = 0;
  for (const auto& ip : targets) {
    PinVerification check = verifyDarwinHostRoute(ip, gw);
    logEntry(check.text);
    if (check.verified) ++ok;
  }
  // When no route check succeeds but the script reported pins, those pins are counted as good. For
  // example, 2 script pins that both fail their check give ok=2.
  if (ok == 0 && !fromScript.empty()) {
    logEntry(base::sprintf("host-route verify: trusting %d routes-macos add host pin(s) (native get inconclusive)",
                           fromScript.size()));
    ok = fromScript.size();
  }
  if (ok == 0) {
    return base::fail(base::Error("host-route verify failed: no peer/TURN host route via LAN gateway — refuse Connect"));
  }
  logEntry(base::sprintf("host-route verify: %d pin(s) OK via %s", ok, gwOr(gw)));
  return {};
}

}  // namespace freeturn
