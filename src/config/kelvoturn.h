// The relay configuration: where the relay peer is, which VK call links yield TURN
// servers, where the free-turn client listens and how it talks. The operator serves one
// per service; we cache each in the working directory and fall back to the cache, then
// to the built-in default, when the endpoint cannot be reached.
//
// Files (working directory): "kelvoturn-config.json" holds the configuration saved last,
// whatever its service; "cache/kelvoturn/<service>.json" holds one per service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace config {

struct KelvoTurnConfig {
  std::string Host;                      // "host": relay peer host:port
  std::vector<std::string> VKCallLinks;  // "vk_call_links"
  std::string VKCallLink;                // "vk_call_link": older single form
  std::string LocalListenAddress;        // "local_listen_address"
  std::int64_t Threads = 0;              // "threads"
  std::string Transport;                 // "transport"
  std::string Mode;                      // "mode"
  std::string Obf;                       // "obf"
  std::string ObfKey;                    // "obf_key"
  std::string ServiceName;               // "service_name", left out when empty

  // One of the normalised links, chosen at random on every call; "" when there are none.
  std::string PickVKCallLink() const;

  base::Json toJson() const;
  // Decodes like Go's encoding/json into the struct: unknown keys are ignored, keys match
  // without regard to case, null leaves a field as it is, a value of the wrong type fails.
  static base::Result<KelvoTurnConfig> fromJson(const base::Json& j);

  bool operator==(const KelvoTurnConfig&) const = default;
};

bool VKCallLinksEqual(const KelvoTurnConfig& a, const KelvoTurnConfig& b);

// The built-in configuration, from the build settings DefaultRelayPeer, DefaultVKCallLink
// and DefaultObfKey.
KelvoTurnConfig defaultKelvoTurnConfig();

struct CachedConfig {
  KelvoTurnConfig config;
  bool found = false;
};

// The default-service file. Missing or damaged: the default configuration, not found.
base::Result<CachedConfig> LoadCached();
// The service's file; a file that names another service is ignored. A missing file falls
// back to the default-service file when that belongs to the same service.
base::Result<CachedConfig> LoadCachedForService(std::string_view service);
base::Result<void> Save(const KelvoTurnConfig& cfg);
// Writes the service's file and then the default-service file (that second write may fail
// silently).
base::Result<void> SaveForService(std::string_view service, const KelvoTurnConfig& cfg);

// A configuration that is always usable, and the error that stopped the fetch, if any.
// On a fetch failure the configuration is the cached or built-in fallback.
struct FetchResult {
  KelvoTurnConfig config;
  std::optional<base::Error> error;
};
FetchResult FetchAndCacheForService(std::string_view service);

// Fetches each distinct non-blank service in turn, ignoring the results.
void RefreshServices(const std::vector<std::string>& services);

// Removes every per-service file and the default-service file (at logout).
base::Result<void> ClearServiceCaches();

}  // namespace config
