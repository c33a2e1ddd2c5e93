// Route commands on macOS: add, delete and sweep routes with `route` and `netstat`.
// A refusal for missing rights is retried through `sudo -n` and, only where the caller
// allows it, through the administrator password prompt. An existing route counts as
// added and a missing one as deleted, so every operation can be repeated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wireguard {

// One route through the interface; never shows the prompt.
base::Result<void> addDarwinRoute(std::string_view destination, std::string_view iface);
// An IPv6 destination refused while the tunnel carries IPv4 alone: packets to it fail at
// once instead of leaving by the physical interface.
base::Result<void> addDarwinRejectRoute(std::string_view destination);
// By destination, then bound to the interface.
base::Result<void> deleteDarwinRoute(std::string_view destination, std::string_view iface);
// By destination only; family is "inet" or "inet6".
base::Result<void> deleteDarwinRouteRaw(std::string_view family, std::string_view destination, bool promptAllowed);
// `sudo -n route ARGS`, then, when allowed, the same through the administrator prompt.
base::Result<void> runDarwinRouteElevated(const std::vector<std::string>& routeArgs, bool promptAllowed);

// Several commands (program and arguments each) after one administrator prompt.
base::Result<void> runDarwinAdminBatch(const std::vector<std::vector<std::string>>& commands);
// The AppleScript that runs a shell command line after the administrator prompt.
std::string darwinAdminScript(std::string_view shellCommand);
bool looksLikePrivilegeMsg(std::string_view output);
bool looksLikePrivilegeError(const base::Error& err);
bool looksLikePrivilegeError(const std::optional<base::Error>& err);  // false for none

// A route a deletion removed (or found gone), as the deletion named it.
struct DeletedRoute {
  std::string family;  // "inet" or "inet6"
  std::string dest;    // "0/1", "10.8.0.1", "fd00::/64"
};
// Deletes 0.0.0.0/1, 0/1, 128.0.0.0/1, 128.0/1, ::/1 and 8000::/1; failures ignored.
std::vector<DeletedRoute> clearDarwinSplitDefaultRoutes(bool promptAllowed);
// Deletes every inet and inet6 route that netstat shows on the interface, each bound to
// it: a system utun's own IPv6 default must never take the physical one with it.
std::vector<DeletedRoute> clearDarwinIfaceRoutes(std::string_view iface);
std::vector<DeletedRoute> clearDarwinIfaceRoutesElevated(std::string_view iface);
// A destination as route or netstat writes it ("0/1", "128.0/1", "default", "10.8.0.1",
// "fe80::%utun0/64") in canonical CIDR form ("128.0.0.0/1"); "" when it is none.
std::string canonicalRouteDest(std::string_view family, std::string_view text);
// Whether `netstat -nr` lists the destination on any interface; nothing when netstat
// cannot tell.
std::optional<bool> darwinRouteListed(std::string_view family, std::string_view destination);

}  // namespace wireguard
