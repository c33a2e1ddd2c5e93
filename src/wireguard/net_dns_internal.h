// The DNS setup's pieces, for net_dns.cpp and its tests.
#pragma once

#include <string>

#include "wireguard/net_dns.h"

namespace wireguard {

// `networksetup FLAG SERVICE`: the values one per line, or "Empty".
std::string networksetupGet(const std::string& service, const std::string& flag);

}  // namespace wireguard
