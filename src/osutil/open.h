// Handing work to the desktop: open an address in the default application, show a file
// in the file manager. macOS uses "open"; Linux the desktop's opener "xdg-open" (never
// Debian's unrelated "open").
//
// The program runs as root, but what opens on the desktop runs as the person who started
// it (base::invokingUser): on Linux the opener drops to that user's uid, gid and groups;
// on macOS it runs in the user's login session through "launchctl asuser" and
// "sudo -u". As root with nobody known to act for, nothing is opened.
#pragma once

#include <string_view>

#include "base/error.h"

namespace osutil {

enum class Platform { Darwin, Linux };

#ifdef __APPLE__
inline constexpr Platform kHostPlatform = Platform::Darwin;
#else
inline constexpr Platform kHostPlatform = Platform::Linux;
#endif

// Opens an http or https address (trimmed); other schemes are refused.
base::Result<void> OpenURL(std::string_view url, Platform platform = kHostPlatform);
// macOS: starts an installed application by name ("open -a"). The error is the runner's,
// with the opener's output.
base::Result<void> OpenApplication(std::string_view name);
// macOS: selects the file in Finder. Linux: opens its containing folder. Only paths inside
// the working directory (links resolved) are shown.
base::Result<void> RevealPath(std::string_view path, Platform platform = kHostPlatform);

}  // namespace osutil
