// The restore's pieces, for net_restore.cpp and its tests.
#pragma once

#include "wireguard/net_restore.h"

namespace wireguard {

// Renews DHCP on the Wi-Fi, Ethernet and USB services that use it; a refused renewal is
// tried once through the administrator prompt when that is allowed.
base::Result<void> bounceDarwinDHCP(bool promptAllowed = true);

}  // namespace wireguard
