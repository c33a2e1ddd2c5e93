// The download's naming, for download.cpp and its tests.
#pragma once

#include <string>
#include <string_view>

#include "update/download.h"

namespace update {

// The address with "v=<token>" added, unless it already carries that token.
std::string withCacheBust(std::string_view url, std::string_view token);

// The token without a leading "v"/"V", reduced to A-Z a-z 0-9 . - _ and cut to 32 characters.
std::string sanitizeFileToken(std::string_view token);

// The file name for a download: the last element of the address's path, made safe (no
// control characters, no leading dots, bounded length; "kelvo-turn-update" when nothing
// usable is left), with "-<token>" before its extension unless it already holds the token.
std::string downloadFileName(std::string_view url, std::string_view token);

}  // namespace update
