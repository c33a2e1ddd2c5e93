// The restore's pieces, for net_restore.cpp and its tests.
#pragma once

#include <string>

#include "base/error.h"

namespace wireguard {

// `route -n get default`: gateway and interface, either possibly empty.
struct DarwinDefaultRoute {
  std::string Gateway;
  std::string Iface;
};
DarwinDefaultRoute parseDarwinDefaultRoute();

// Renews DHCP on the Wi-Fi, Ethernet and USB services that use it; a refused renewal is
// tried once through the administrator prompt when that is allowed.
base::Result<void> bounceDarwinDHCP(bool promptAllowed = true);

}  // namespace wireguard
