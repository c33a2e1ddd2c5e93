// The embedded tunnel's pieces, for userspace.cpp and its tests.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/time_types.h"
#include "wireguard/userspace.h"

namespace wireguard {

// Refuses a config that sends to the local relay while the free-turn client is down.
base::Result<void> checkUserspacePreconditions(const ParsedConf* conf, bool freeTurnRunning);

// The counters of an engine's get reply as of `now`; `fallbackEndpoint` when it names none.
UserspaceStatsResult userspaceStatsFromUAPI(std::string_view state, std::string_view fallbackEndpoint,
                                            base::SystemTime now);

base::Error wrapTUNCreateError(std::string_view name, const base::Error& cause);
// No error stays no error; a ToolError passes unchanged.
base::Result<void> wrapNetConfigError(const base::Result<void>& cause);

}  // namespace wireguard
