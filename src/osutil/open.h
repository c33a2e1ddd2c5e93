// Handing work to the desktop: open an address in the default application, show a file
// in the file manager. macOS uses "open"; Linux the desktop's opener "xdg-open" (never
// Debian's unrelated "open").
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

// Opens an http(s) or mailto address (trimmed); other schemes are refused.
base::Result<void> OpenURL(std::string_view url, Platform platform = kHostPlatform);
// macOS: selects the file in Finder. Linux: opens its containing folder.
base::Result<void> RevealPath(std::string_view path, Platform platform = kHostPlatform);

}  // namespace osutil
