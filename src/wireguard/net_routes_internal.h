// The route tool's pieces, for net_routes.cpp and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wireguard/net_routes.h"

namespace wireguard {

// deleteDarwinRouteRaw with the prompt allowed; the interface is not used.
base::Result<void> deleteDarwinRoutePrompt(std::string_view destination, std::string_view iface);

// Shell-quoted command line: every word with anything but letters, digits and
// "_@%+=:,./-" goes in single quotes.
std::string shellJoin(const std::vector<std::string>& args);
bool isDarwinRouteMissing(std::string_view output);

// Destinations as netstat prints them ("0/1", "10.8.0.1") for routes on the interface.
std::vector<std::string> listDarwinIfaceDestinations(std::string_view family, std::string_view iface);
bool isDarwinNetifToken(std::string_view text);

}  // namespace wireguard
