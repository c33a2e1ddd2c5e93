// Content digests for checking downloaded files against a digest the build trusts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);
// SHA-256 of a file's content, read in chunks; the open or read error otherwise.
Result<std::string> sha256FileHex(const std::string& path);

}  // namespace base
