// The tunnel interface on macOS: addresses, MTU, up, the routes for the peer's allowed
// IPs and the tunnel's DNS, applied with `ifconfig` and the route commands, rolled back
// when a step fails, and undone again on teardown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wireguard/conf.h"

namespace wireguard {

// Fails with "config has no Address= lines" without addresses, else applyNetDarwin.
base::Result<void> applyNetConfig(std::string_view iface, const ParsedConf& conf);
base::Result<void> applyNetDarwin(std::string_view iface, const ParsedConf& conf);
// With a config: clearNetDarwin. Without: the network restore for the interface only.
base::Result<void> clearNetConfig(std::string_view iface, const ParsedConf* conf);
base::Result<void> clearNetDarwin(std::string_view iface, const ParsedConf& conf);
// The MTU the TURN path carries: 0 or less counts as 1280, and nothing above 1200.
int effectiveDarwinMTU(int mtu);
void removeDarwinAddrs(std::string_view iface, const ParsedConf* conf);
// The destinations to delete for a config: IPv4 and IPv6 defaults as their halves.
std::vector<std::string> expandDarwinClearRoutes(const std::vector<std::string>& allowedIPs);

}  // namespace wireguard
