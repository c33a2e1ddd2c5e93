/*
 * Percent-escaping and unescaping of URL parts. escape walks the input byte by byte and asks
 * keepsBare which bytes may stay literal in the given component. unescape reads escapes through
 * escapedByte; it is strict for queryUnescape and pathUnescape and lenient for percentDecode.
 * Escapes are written with uppercase hex and read in either case.
 */
#include "base/url.h"

namespace base {

namespace {

bool isAlnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool unreserved(unsigned char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte escaped at s[i] ("%" and two hex digits), or -1.
int escapedByte(std::string_view s, std::size_t i) {
  // The index check needs two bytes after the "%", so a "%4" or "%" at the end of the text gives
  // -1.
  if (s[i] != '%' || i + 2 >= s.size()) return -1;
  int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

enum class Component { PathSegment, Path, QueryValue };

bool keepsBare(unsigned char c, Component where) {
  if (unreserved(c)) return true;
  switch (where) {
    // In a segment "/", ";", "," and "?" are escaped: servers read ";" and "," as
    // parameter separators inside a segment.
    case Component::PathSegment:
      return c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    case Component::Path:
      return c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@';
    case Component::QueryValue:
      return false;
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

std::string escape(std::string_view s, Component where) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // A byte is kept, becomes "+" (a space in a query value only) or is written as %XX:
    // queryEscape("a b+c") gives "a+b%2Bc", and pathEscape("a/b") gives "a%2Fb".
    if (keepsBare(c, where)) {
      out += static_cast<char>(c);
    } else if (where == Component::QueryValue && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Decodes the escapes and, when plusIsSpace, "+". A bad escape fails when strict and
// stays as it stands otherwise.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace, bool strict) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape is decoded before "+" is looked at, so "%2B" stays a literal "+" even when
    // plusIsSpace. The i += 2 together with the loop's own step moves past both hex digits.
    if (int b = escapedByte(s, i); b >= 0) {
      out += static_cast<char>(b);
      i += 2;
    } else if (strict && s[i] == '%') {
      return std::nullopt;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string pathEscape(std::string_view segment) { return escape(segment, Component::PathSegment); }
std::string queryEscape(std::string_view value) { return escape(value, Component::QueryValue); }
std::string escapePath(std::string_view path) { return escape(path, Component::Path); }

std::optional<std::string> queryUnescape(std::string_view s) { return unescape(s, true, true); }
std::optional<std::string> pathUnescape(std::string_view s) { return unescape(s, false, true); }

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // "%41%42" passes, while "%zz" and a trailing "%" fail.
    if (escapedByte(s, i) < 0) return false;
    i += 2;
  }
  return true;
}

// With strict false, unescape has no path to nullopt, so the dereference always finds a value.
std::string percentDecode(std::string_view s, bool plusIsSpace) { return *unescape(s, plusIsSpace, false); }

}  // namespace base
