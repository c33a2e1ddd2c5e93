// The steps of the elevation, for elevation.cpp and its tests.
#pragma once

#include <string>
#include <vector>

#include "osutil/elevation.h"

namespace osutil {

// Steps of the above, exposed for tests.
bool shouldSkipElevation(const base::Result<std::string>& executable);

// The AppleScript run by the administrator prompt: the quoted command line, put in the
// background with its output discarded, escaped for an AppleScript string.
std::string adminPromptScript(const std::string& executable, const std::vector<std::string>& args);

}  // namespace osutil
