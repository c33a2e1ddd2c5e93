// The desktop-meta report: which desktop client a user runs, posted to the operator's
// panel every 30 minutes and after each sign-in, restore and connection. Nothing is shown
// to the user and no failure goes anywhere.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"

namespace prefs {
class Store;
}

namespace telemetry {

inline constexpr std::chrono::minutes kHeartbeatPeriod{30};
inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr std::size_t kMaxAnswer = 1 << 20;

struct Payload {
  std::string ClientKind;
  std::string OS;
  std::string Arch;
  std::string OSVersion;      // left out when empty
  std::string Login;          // left out when empty
  std::string AppVersion;
  std::string WireGuardMode;  // left out when empty
  std::string Timestamp;      // UTC, whole seconds, "Z"
};

base::Json toJson(const Payload& p);

// The record for this moment: the OS version from sw_vers, the trimmed login, the stored
// WireGuard mode (empty when the preferences cannot be loaded).
Payload Build(std::string_view login);
Payload Build(std::string_view login, prefs::Store& preferences);

// Posts the record with the user's token to "/api/client/desktop-meta" when there is one,
// and with the build's token to "/api/desktop-meta" when there is none or that failed.
base::Result<void> Send(std::string_view login, std::string_view token);

// The macOS product version, or "" when sw_vers cannot tell.
std::string osVersion();

// Calls `send` at once and then every 30 minutes until `stop` is requested. The waits go
// through the clock.
void heartbeatLoop(const std::function<void()>& send, std::stop_token stop);

}  // namespace telemetry
