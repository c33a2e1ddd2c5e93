/*
 * Encodes bytes as base64 in groups of three bytes to four characters, and decodes four-character
 * quanta back into bytes. The decoder rejects bad characters, misplaced padding and unused
 * non-zero bits, and reports the offset where each fault lies.
 */
#include "base/base64.h"

#include "base/format.h"

namespace base {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::unexpected<Error> illegalAt(std::size_t offset) {
  return failf("illegal base64 data at input byte %d", offset);
}
}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Each started group of three bytes gives four characters, padding included.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // A trailing one or two bytes are placed in the top of a 24-bit group. For "M" (0x4D), bits 19
    // and 16 give "TQ", then "==".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  // The input must be whole quanta, so this is the upper bound of the output length.
  out.reserve(text.size() / 4 * 3);
  for (std::size_t q = 0; q < text.size(); q += 4) {
    int v[4];
    int have = 0;  // characters before any padding in this quantum
    for (std::size_t k = 0; k < 4; ++k) {
      std::size_t at = q + k;
      // The text ended inside a quantum, so the error is reported at its end.
      if (at >= text.size()) return illegalAt(text.size());  // missing padding
      char c = text[at];
      if (c == '=') {
        // Padding: after at least two characters, "==" or "=" to the end of the quantum,
        // and nothing after it.
        if (k < 2) return illegalAt(at);
        if (k == 2 && q + 3 >= text.size()) return illegalAt(text.size());
        if (k == 2 && text[q + 3] != '=') return illegalAt(at);
        if (q + 4 != text.size()) return illegalAt(q + 4);
        break;
      }
      v[k] = valueOf(c);
      if (v[k] < 0) return illegalAt(at);
      ++have;
    }
    unsigned bits = 0;
    for (int k = 0; k < have; ++k) bits |= static_cast<unsigned>(v[k]) << (18 - 6 * k);
    out += static_cast<char>(bits >> 16 & 0xff);
    if (have >= 3) out += static_cast<char>(bits >> 8 & 0xff);
    if (have == 4) out += static_cast<char>(bits & 0xff);
    // Bits that no byte carries must be zero, so each byte string has one spelling.
    if ((have == 2 && (bits & 0xffff)) || (have == 3 && (bits & 0xff))) return illegalAt(q + have - 1);
  }
  return out;
}

}  // namespace base
