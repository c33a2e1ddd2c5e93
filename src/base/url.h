// Percent-escaping for URLs, as Go's net/url escapes.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Escapes one path segment (Go's url.PathEscape): "/", "?", ";" and "," are escaped too.
std::string pathEscape(std::string_view segment);
// Escapes a query name or value (Go's url.QueryEscape): a space becomes "+".
std::string queryEscape(std::string_view value);

}  // namespace base
