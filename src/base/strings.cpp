/*
 * Byte-level string helpers over std::string_view that return new strings or vectors. Only the
 * white-space functions know about characters: spaceAt matches one ASCII blank or a whole
 * multi-byte UTF-8 space and returns its length, and trimSpace, fields and spaceLengthAt step by
 * that length. The other helpers compare and copy single bytes.
 */
#include "base/strings.h"

#include <cctype>

namespace base {

namespace {
// Length of a white-space character at s[i] (ASCII or a Unicode space), 0 if none.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Each multi-byte match first checks that its trailing bytes lie inside s, so a sequence cut off
  // at the end of s is no space.
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  if (c == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9A &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    return 3;  // U+1680
  }
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]), e = static_cast<unsigned char>(s[i + 2]);
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (d == 0x81 && e == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    return 3;  // U+3000
  }
  return 0;
}
// Length of a white-space character ending just before s[end], 0 if none.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  // Tries lengths 1 to 3 and returns the first n for which a space of exactly n bytes starts at
  // end - n; n <= end keeps that index from going below zero.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (spaceAt(s, end - n) == n) return n;
  }
  return 0;
}
}  // namespace

std::size_t spaceLengthAt(std::string_view s, std::size_t i) { return i < s.size() ? spaceAt(s, i) : 0; }

std::string trimSpace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  // Trailing spaces are removed only down to b, so the two ends never cross: "  a\t" gives b = 2,
  // e = 3 and "a", and an all-space input gives an empty string.
  while (b < e) {
    std::size_t n = spaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    std::size_t n = spaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

std::string trimRight(std::string_view s, std::string_view cutset) {
  std::size_t e = s.size();
  while (e > 0 && cutset.find(s[e - 1]) != std::string_view::npos) --e;
  return std::string(s.substr(0, e));
}

std::string trimLeft(std::string_view s, std::string_view cutset) {
  std::size_t b = 0;
  while (b < s.size() && cutset.find(s[b]) != std::string_view::npos) ++b;
  return std::string(s.substr(b));
}

// substr clamps to the length of s, so a prefix longer than s compares unequal rather than
// throwing.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  // The unsigned char cast keeps bytes above 127 from reaching std::tolower as negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
bool equalFoldASCII(std::string_view a, std::string_view b) { return toLowerASCII(a) == toLowerASCII(b); }

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator yields one piece per byte, and none for an empty s; otherwise "a,,b" split
  // on "," gives "a", "" and "b".
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = spaceAt(s, i);
    if (n) {
      i += n;
      continue;
    }
    std::size_t b = i;
    while (i < s.size() && spaceAt(s, i) == 0) ++i;
    out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t pos = s.find('\n', start);
    std::size_t end = pos == std::string_view::npos ? s.size() : pos;
    std::string_view line = s.substr(start, end - start);
    // Only one "\r" before the line feed is dropped: "a\r\nb\n" gives "a" and "b", and "\n" alone
    // gives one empty line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out += parts[i];
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // Matches are found left to right without overlap: replacing "aa" with "b" in "aaa" gives
    // "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string truncateBytes(std::string_view s, std::size_t n) {
  // Only a cut adds the ellipsis: ("abcdef", 3) gives "abc…", while a text of exactly n bytes
  // comes back unchanged.
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "\u2026";
}

std::string hexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first and the digits are lowercase, so byte 0x1f becomes "1f".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace base
