// Percent-escaping for URLs, as Go's net/url escapes and unescapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Escapes one path segment (Go's url.PathEscape): "/", "?", ";" and "," are escaped too.
std::string pathEscape(std::string_view segment);
// Escapes a query name or value (Go's url.QueryEscape): a space becomes "+".
std::string queryEscape(std::string_view value);
// Escapes a whole path, its "/" kept (Go's URL.EscapedPath of an unescaped path).
std::string escapePath(std::string_view path);

// Go's url.QueryUnescape: "+" is a space; nullopt for a bad escape ("%", "%4", "%zz").
std::optional<std::string> queryUnescape(std::string_view s);
// Go's url.PathUnescape: "+" stays; nullopt for a bad escape.
std::optional<std::string> pathUnescape(std::string_view s);
// Whether every "%" starts a valid escape.
bool validEscapes(std::string_view s);
// What a lenient server reads: valid escapes decoded, anything else (a bad escape
// included) kept as it stands; "+" is a space when plusIsSpace.
std::string percentDecode(std::string_view s, bool plusIsSpace);

}  // namespace base
