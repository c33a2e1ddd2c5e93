// The relay configuration's pieces, for kelvoturn.cpp and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/kelvoturn.h"

namespace config {

// The call links trimmed, without blanks and repeats; the single link when the list has
// none.
std::vector<std::string> NormalizedVKCallLinks(const KelvoTurnConfig& cfg);
// VKCallLinks becomes the normalised list, VKCallLink its first entry (or "").
void SyncVKCallLinkFields(KelvoTurnConfig& cfg);

// The relay-configuration endpoint for a service ("" is the default service).
std::string ConfigURLForService(std::string_view service);

// The service's cache file, "cache/kelvoturn/<sanitised service>.json" in the working
// directory; the folder is created on every call.
base::Result<std::string> cachePathForService(std::string_view service);

}  // namespace config
