// DNS on macOS through network services: while the tunnel is up every enabled service
// uses the tunnel's DNS servers; what each had before is saved and put back on teardown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wireguard {

// Sets the addresses among `entries` on every enabled service and saves what each had.
// Entries that are not addresses are dropped; none left changes nothing.
base::Result<void> applyDarwinDNS(const std::vector<std::string>& entries);
// Puts the saved DNS servers and search domains back and forgets them.
void restoreDarwinDNS();
void restoreNetworksetupDNS(const std::string& service, const std::string& saved);
void restoreNetworksetupSearch(const std::string& service, const std::string& saved);
// `networksetup FLAG SERVICE`: the values one per line, or "Empty".
std::string networksetupGet(const std::string& service, const std::string& flag);
// Enabled services in the tool's order.
std::vector<std::string> listDarwinNetworkServices();

}  // namespace wireguard
