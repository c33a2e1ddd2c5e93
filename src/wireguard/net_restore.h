// Default-route safety on macOS: remember the physical default route before a tunnel
// comes up, and after every teardown make sure a usable one exists again (split halves
// cleared, saved gateway, discovered gateways, DHCP renewal). Also the network restore
// that the teardown paths call, and its emergency variant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wireguard/net_state.h"

namespace wireguard {

// `route -n get default`: gateway and interface, either possibly empty.
struct darwinDefaultRoute {
  std::string Gateway;
  std::string Iface;
};
darwinDefaultRoute parseDarwinDefaultRoute();
void snapshotDarwinDefaultRoute();
// Fails with a ToolError "wg_needs_admin" when no usable default can be restored.
base::Result<void> ensureDarwinDefaultRoute(bool promptAllowed);
base::Result<void> addDarwinDefaultGateway(const std::string& gateway, bool promptAllowed);
std::vector<darwinSavedDefault> discoverDarwinGateways();
base::Result<void> bounceDarwinDHCP();
// DNS, split halves, the interface's routes, then the default route.
base::Result<void> restoreDarwinNetwork(std::string_view iface, bool promptAllowed);
// Emergency restore: tracked routes, split halves, utun0..utun15, with the prompt allowed.
base::Result<void> RestoreDarwinNetwork();
std::string LastDarwinNetworkWarning();

}  // namespace wireguard
