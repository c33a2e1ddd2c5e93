// The configuration socket's pieces, for uapi_server.cpp and its tests.
#pragma once

#include <string>
#include <string_view>

#include "wgengine/uapi_server.h"

namespace wgengine {

// Answers one request ("get=1" or "set=1" and its lines, without the final empty line):
// the reply text ending in "errno=N\n\n".
std::string answerUapi(Device& device, std::string_view request);

// Whether the peer of a connected unix socket may configure the device: root or this
// process's own user, and only when its credentials can be read.
bool peerMayConfigure(int fd);

}  // namespace wgengine
