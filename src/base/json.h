// JSON with keys kept in the order records declare them. Files that other programs read
// are written in Go's form: two-space indent, "<", ">", "&" as \u003c \u003e \u0026.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Json = nlohmann::ordered_json;

// Go's json.MarshalIndent(v, "", "  ") without a final line feed.
std::string marshalIndent(const Json& j);
// Go's json.Marshal: compact.
std::string marshal(const Json& j);
// A float as Go's encoder writes it: a whole value carries no fraction ("10", not "10.0").
Json goFloat(double v);
// Parses, reporting damage as an error instead of throwing.
Result<Json> parseJson(std::string_view text);

}  // namespace base
