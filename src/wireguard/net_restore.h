// Default-route safety on macOS: remember the physical default route before a tunnel
// comes up, and after every teardown make sure a usable one exists again (split halves
// cleared, saved gateway, discovered gateways, DHCP renewal). Also the network restore
// that the teardown paths call, and its emergency variant.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "wireguard/net_state.h"

namespace wireguard {

// `route -n get default`: gateway and interface, either possibly empty.
struct DarwinDefaultRoute {
  std::string Gateway;
  std::string Iface;
};
DarwinDefaultRoute parseDarwinDefaultRoute();
base::Result<void> addDarwinDefaultGateway(const std::string& gateway, bool promptAllowed);
std::vector<darwinSavedDefault> discoverDarwinGateways();
// The snapshot, the default-route guarantee and the restores are DarwinNet's
// (net_state.h).

}  // namespace wireguard
