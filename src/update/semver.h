// Version comparison for the update check: dotted decimal numbers, a leading "v" and any
// pre-release or build suffix ignored, so "v1.2.0-beta" equals "1.2".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace update {

// The numbers of a version: "v1.10.0-rc1" -> {1, 10, 0}. An empty part counts as 0; the
// first part that is not a decimal number (or too large for one) ends the list; an empty list becomes {0}.
std::vector<std::int64_t> parseSemver(std::string_view version);

// 1 when a is newer than b, -1 when older, 0 when equal (missing parts count as 0).
int CompareSemver(std::string_view a, std::string_view b);

}  // namespace update
