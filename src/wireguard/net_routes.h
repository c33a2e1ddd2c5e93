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
// By destination, then bound to the interface.
base::Result<void> deleteDarwinRoute(std::string_view destination, std::string_view iface);
// By destination only; family is "inet" or "inet6".
base::Result<void> deleteDarwinRouteRaw(std::string_view family, std::string_view destination, bool promptAllowed);
// deleteDarwinRouteRaw with the prompt allowed; the interface is not used.
base::Result<void> deleteDarwinRoutePrompt(std::string_view destination, std::string_view iface);
// `sudo -n route ARGS`, then, when allowed, the same through the administrator prompt.
base::Result<void> runDarwinRouteElevated(const std::vector<std::string>& routeArgs, bool promptAllowed);

// The AppleScript that runs a shell command line after the administrator prompt.
std::string darwinAdminScript(std::string_view shellCommand);
// Shell-quoted command line: every word with anything but letters, digits and
// "_@%+=:,./-" goes in single quotes.
std::string shellJoin(const std::vector<std::string>& args);
bool isDarwinRouteMissing(std::string_view output);
bool looksLikePrivilegeMsg(std::string_view output);
bool looksLikePrivilegeError(const base::Error& err);
bool looksLikePrivilegeError(const std::optional<base::Error>& err);  // false for none

// Deletes 0.0.0.0/1, 0/1, 128.0.0.0/1, 128.0/1, ::/1 and 8000::/1; failures ignored.
void clearDarwinSplitDefaultRoutes(bool promptAllowed);
// Deletes every inet and inet6 route that netstat shows on the interface.
void clearDarwinIfaceRoutes(std::string_view iface);
void clearDarwinIfaceRoutesElevated(std::string_view iface);
// Destinations as netstat prints them ("0/1", "10.8.0.1") for routes on the interface.
std::vector<std::string> listDarwinIfaceDestinations(std::string_view family, std::string_view iface);
bool isDarwinNetifToken(std::string_view text);

}  // namespace wireguard
