// The connect flow's pieces, for connection.cpp and its tests.
#pragma once

#include <functional>
#include <string>

#include "base/time_types.h"
#include "wireguard/manager.h"

namespace app {

// Polls the tunnel's status every 400 ms until a handshake (or received traffic) shows or
// `limit` passes; progress goes to `log` at most every 2 s when one is given.
bool waitWGHandshake(wireguard::Manager* wg, const std::function<void(const std::string&)>& log,
                     base::Duration limit);

}  // namespace app
