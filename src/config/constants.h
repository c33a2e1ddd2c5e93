// Fixed program constants that several packages print or send (not settings).
#pragma once

#include <string>

namespace config {

inline constexpr const char* kProductName = "Kelvo Zizo Dadevod";
inline constexpr const char* kAppVersion = "1.1.0";
inline constexpr const char* kPlatform = "darwin";
inline constexpr const char* kArch = "amd64";
inline constexpr const char* kUpdatePlatformKey = "darwin-amd64";

// The free-turn client asset downloaded and run when FREETURN_CLIENT_ASSET is unset.
inline constexpr const char* kDefaultClientAsset = "client-darwin-amd64";
// FREETURN_CLIENT_ASSET when non-empty, else kDefaultClientAsset; read on every call.
std::string ClientAssetName();

}  // namespace config
