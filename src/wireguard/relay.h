// The relay rewrite: a key's config is made to send WireGuard's datagrams to the
// free-turn client's local listener with an MTU that fits the TURN path, and to point no
// IPv6 default route into the tunnel. Connect relies on both for every config it writes.
#pragma once

#include <string>
#include <string_view>

namespace wireguard {

inline constexpr std::string_view kRelayEndpointLine = "Endpoint = 127.0.0.1:9000";
inline constexpr std::string_view kRelayMTULine = "MTU = 1200";

// Replaces every Endpoint of a [Peer] and every MTU of [Interface], adds the missing
// ones at the end of their section (one Endpoint for the whole text), and drops the IPv6
// full-tunnel entries from AllowedIPs. PreUp, PostUp, PreDown and PostDown lines, which
// wg-quick would run as root, are dropped (and logged by name, never their command).
// Everything else stays byte for byte. A text without "[Interface]" comes back unchanged.
// Rewriting a rewritten text changes nothing.
std::string normalizeWGConf(std::string_view text);

}  // namespace wireguard
