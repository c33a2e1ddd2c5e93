/*
 * Maps the tunnel mode and backend enums to their words and back through two lookup tables, and
 * turns a loosely typed preference string into a mode, with Auto as the fallback for anything it
 * does not recognise.
 */
#include "wireguard/mode.h"

#include <array>

#include "base/enum_names.h"
#include "base/strings.h"

namespace wireguard {
namespace {

constexpr std::array<base::EnumName<TunnelMode>, 3> kModes{{
    {TunnelMode::Auto, "auto"},
    {TunnelMode::Embedded, "embedded"},
    {TunnelMode::External, "external"},
}};

// None's word is the empty string, so toString(None) gives "".
constexpr std::array<base::EnumName<TunnelBackend>, 3> kBackends{{
    {TunnelBackend::None, ""},
    {TunnelBackend::Userspace, "userspace"},
    {TunnelBackend::System, "system"},
}};

}  // namespace

std::string_view toString(TunnelMode mode) { return base::nameOf<TunnelMode>(kModes, mode); }

std::optional<TunnelMode> tunnelModeFromString(std::string_view text) {
  return base::valueOf<TunnelMode>(kModes, text);
}

std::string_view toString(TunnelBackend backend) { return base::nameOf<TunnelBackend>(kBackends, backend); }

std::optional<TunnelBackend> tunnelBackendFromString(std::string_view text) {
  return base::valueOf<TunnelBackend>(kBackends, text);
}

// Example: "  Embedded " is trimmed to "Embedded", lowered to "embedded" and gives Embedded;
// "wg-quick" matches no word and gives Auto.
TunnelMode normalizeMode(std::string_view mode) {
  return tunnelModeFromString(base::toLowerASCII(base::trimSpace(mode))).value_or(TunnelMode::Auto);
}

}  // namespace wireguard
