// Which WireGuard the tunnel manager may use, and which one brought the tunnel up. Inside
// the program these are values; their words ("auto", "userspace", ...) appear only in the
// preferences, the bridge's JSON and the logs.
#pragma once

#include <optional>
#include <string_view>

namespace wireguard {

// Embedded: our engine only. External: the official tools only. Auto: the engine first,
// the official tools as fallback.
enum class TunnelMode { Auto, Embedded, External };
// None while no tunnel is up.
enum class TunnelBackend { None, Userspace, System };

// "auto", "embedded", "external".
std::string_view toString(TunnelMode mode);
// The exact word, else nothing.
std::optional<TunnelMode> tunnelModeFromString(std::string_view text);
// "", "userspace", "system".
std::string_view toString(TunnelBackend backend);
std::optional<TunnelBackend> tunnelBackendFromString(std::string_view text);

// Trimmed and lower-cased; "embedded" and "external" stay, anything else is Auto.
TunnelMode normalizeMode(std::string_view mode);

}  // namespace wireguard
