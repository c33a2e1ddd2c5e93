// How the server reads a request head, for http_server.cpp and its tests.
#pragma once

#include <string_view>

#include "base/http_server.h"

namespace base {

// Parses a request's line and header fields: the text before the blank line that ends
// them, without it. Refuses what a server must not guess about, since a guess another
// party makes differently smuggles requests: a malformed line, a folded or nameless
// field, a second Host, Content-Length, Origin or Authorization, a Transfer-Encoding (only
// Content-Length bodies are read), a length that is not a plain decimal number.
Result<ServerRequest> parseRequestHead(std::string_view head);

}  // namespace base
