// The config parser's text helpers, for conf.cpp and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wireguard/conf.h"

namespace wireguard {

// A key as 64 lower-case hex digits, from 64 hex digits or strict standard base64 of
// 32 bytes. Fails with the decoder's error or "key must be 32 bytes, got %d".
base::Result<std::string> b64ToHex(std::string_view key);

// Comma-separated entries, each trimmed; empty entries dropped.
std::vector<std::string> splitCSV(std::string_view text);

}  // namespace wireguard
