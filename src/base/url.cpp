#include "base/url.h"

namespace base {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

enum class Component { PathSegment, QueryValue };

std::string escape(std::string_view s, Component where) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  bool path = where == Component::PathSegment;
  std::string out;
  for (unsigned char c : s) {
    // In a path segment "/", ";", "," and "?" are escaped: servers read ";" and "," as
    // parameter separators inside a segment.
    bool keep = unreserved(c) || (path && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@'));
    if (keep) {
      out += static_cast<char>(c);
    } else if (!path && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string pathEscape(std::string_view segment) { return escape(segment, Component::PathSegment); }
std::string queryEscape(std::string_view value) { return escape(value, Component::QueryValue); }

}  // namespace base
