// The tunnel interface on macOS: addresses, MTU, up, the routes for the peer's allowed
// IPs and the tunnel's DNS, applied with `ifconfig` and the route commands, rolled back
// when a step fails, and undone again on teardown. The operations that change the
// machine are DarwinNet's (net_state.h); these are the pure helpers.
#pragma once

#include <string>
#include <vector>

#include "wireguard/net_state.h"

namespace wireguard {

// The MTU the TURN path carries: 0 or less counts as 1280, and nothing above 1200.
int effectiveDarwinMTU(int mtu);
// The destinations to delete for a config: IPv4 and IPv6 defaults as their halves.
std::vector<std::string> expandDarwinClearRoutes(const std::vector<std::string>& allowedIPs);

}  // namespace wireguard
