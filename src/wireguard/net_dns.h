// DNS on macOS through network services: while the tunnel is up every enabled service
// uses the tunnel's DNS servers; what each had before is saved and put back on teardown.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace wireguard {

// Applying and restoring are DarwinNet's (net_state.h). These put one saved value back;
// false when `networksetup` refused.
bool restoreNetworksetupDNS(const std::string& service, const std::string& saved);
bool restoreNetworksetupSearch(const std::string& service, const std::string& saved);
// The words after the service that put a saved value back: "Empty" for nothing saved.
std::vector<std::string> networksetupRestoreWords(const std::string& saved);
// The same, nothing when the tool failed.
std::optional<std::string> networksetupRead(const std::string& service, const std::string& flag);
// Enabled services in the tool's order.
std::vector<std::string> listDarwinNetworkServices();

}  // namespace wireguard
