// The interface code's pure helpers, for net_iface.cpp and its tests.
#pragma once

#include <string>
#include <vector>

namespace wireguard {

// The MTU the TURN path carries: 0 or less counts as 1280, and nothing above 1200.
int effectiveDarwinMTU(int mtu);
// The destinations to delete for a config: IPv4 and IPv6 defaults as their halves.
std::vector<std::string> expandDarwinClearRoutes(const std::vector<std::string>& allowedIPs);

}  // namespace wireguard
