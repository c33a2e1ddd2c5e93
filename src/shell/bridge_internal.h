// The bridge's input checks, for bridge.cpp and its tests.
#pragma once

#include <string_view>

#include "shell/bridge.h"

namespace shell {

// True when the JSON text nests arrays and objects deeper than `limit`. Brackets inside
// strings do not count; the text need not be valid JSON.
bool nestedDeeperThan(std::string_view json, int limit);

}  // namespace shell
