// The download addresses provisioning builds, for provision.cpp and its tests.
#pragma once

#include <string>
#include <string_view>

#include "freeturn/provision.h"

namespace freeturn {

// Internal steps, exposed for tests.
std::string clientURL();
std::string routesURL();

// The URL with "v=<v>" appended ("?" or "&"); an empty v becomes the Unix time in seconds.
std::string cacheBustURL(std::string_view url, std::string_view v);

}  // namespace freeturn
