// The cache's file naming, for keycache.cpp and its tests.
#pragma once

#include <string>
#include <string_view>

#include "keycache/keycache.h"

namespace keycache {

// The config file name of a key reference: the tunnel manager's name for it
// (wireguard::sanitizeName) with ".conf", so the cached download and the config the
// tunnel manager writes for a key are one file.
std::string configFileName(std::string_view keyRef);

}  // namespace keycache
