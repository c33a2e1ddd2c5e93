// The account flows' pieces, for account.cpp and its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/account.h"
#include "base/error.h"

namespace app {

// "svc:name" is service "svc" and name "name"; without a service part (no ":", or ":"
// first) the service is empty and the name the whole trimmed reference.
std::pair<std::string, std::string> parseKeyService(std::string_view ref);

// Plain substring tests on the lower-cased error text; a missing error is neither.
bool isLikelyNetworkError(const std::optional<base::Error>& err);
bool isAuthError(const std::optional<base::Error>& err);
// The sentence the sign-in screen shows for a failure.
std::string friendlyNetworkOrAuthError(const std::optional<base::Error>& err);

}  // namespace app
