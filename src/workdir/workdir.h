// The working directory: the one folder under which the program keeps every file it
// writes. Resolved anew on every call (never cached), so a change of KELVOTURN_WORKDIR or
// of the home directory takes effect on the next call; each call creates what it returns.
#pragma once

#include <string>

#include "base/error.h"

namespace workdir {

// KELVOTURN_WORKDIR when non-empty (as given, relative to the current directory if
// relative), else "kelvoturn-client" in the user's configuration directory, else in the
// home directory, else in ".". Created with its parents (0755), then refused by CheckSafe
// when root may not trust it.
base::Result<std::string> Path();
// "scripts" and "wireguard" inside Path(), created if missing, checked like it.
base::Result<std::string> ScriptsDir();
base::Result<std::string> WireGuardDir();

// The preferences, relay caches, key configs, client and routes script in the working
// directory decide what root runs, so as root the folder and every folder above it must
// be owned by root or the invoking user (SUDO_UID) and writable by nobody else
// (base::checkTrustedDir); a folder below world-writable /tmp is refused. Not root:
// nothing to check.
base::Result<void> CheckSafe(const std::string& path);

// The user's configuration directory: macOS "~/Library/Application Support"; elsewhere
// $XDG_CONFIG_HOME (absolute) or "~/.config". An error when it cannot be determined.
base::Result<std::string> userConfigDir();
// $HOME; an error when it is not set.
base::Result<std::string> userHomeDir();

}  // namespace workdir
