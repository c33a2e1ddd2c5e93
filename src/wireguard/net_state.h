// The macOS network state the tunnel code keeps between its operations: the routes the
// last interface configuration added, the physical default route seen before a tunnel
// came up, the last restore warning, and the DNS settings to put back.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wireguard {

struct darwinSavedDefault {
  std::string Gateway;  // as `route` printed it
  std::string Iface;
};

struct DarwinNetState {
  // Routes the last successful applyNetDarwin added (split halves, not 0.0.0.0/0), and
  // the interface they went on.
  std::vector<std::string> trackedRoutes;
  std::string trackedIface;
  // The last physical default route seen by a snapshot; never cleared.
  std::optional<darwinSavedDefault> savedDefaultRoute;
  // The error text of the last failed restoreDarwinNetwork.
  std::string lastNetworkWarning;
  // What each service had before applyDarwinDNS ("Empty" for none).
  std::map<std::string, std::string> savedDNS;
  std::map<std::string, std::string> savedSearch;
  bool dnsSaved = false;
};

// Guards darwinNet. Held only to copy, store or clear it, never while a tool runs.
extern std::mutex darwinMu;
extern DarwinNetState darwinNet;

}  // namespace wireguard
