// Standard base64 (RFC 4648 alphabet, "=" padding). Decoding is strict: no line breaks,
// no missing padding, no stray bits after the last character.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string base64Encode(std::string_view bytes);
// Fails with "illegal base64 data at input byte N", N the offset of the first bad byte.
Result<std::string> base64Decode(std::string_view text);

}  // namespace base
