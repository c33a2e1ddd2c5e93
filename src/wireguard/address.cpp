/*
 * Converts between text and the IPAddress and CIDR types. Parsing goes through inet_pton and folds
 * IPv4-mapped IPv6 addresses into IPv4; printing gives dotted decimal or compressed IPv6.
 * parseCIDR and the two normalizers build on parseIP and a bounded prefix parser, and take their
 * canonical strings from CIDR::String, which masks host bits first. splitHostPort separates an
 * endpoint's host from its port, and IsLoopbackEndpoint combines it with parseIP to decide whether
 * an endpoint is on this machine. Every function works only on its arguments.
 */
#include "wireguard/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "base/strings.h"

namespace wireguard {

namespace {

// True for ::ffff:a.b.c.d, which is ten zero bytes followed by two 0xff bytes; the last four bytes
// carry the IPv4 address.
bool isMapped(const std::array<std::uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// Reads exactly four bytes from b; callers point it at the IPv4 part, either the start of the
// array or offset 12 of a mapped address.
std::string dotted(const std::uint8_t* b) {
  return base::sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

// RFC 5952: lower-case hex, the longest run of two or more zero groups (the first of
// equal runs) as "::", a mapped IPv4 address in dotted form.
std::string formatIPv6(const std::array<std::uint8_t, 16>& b) {
  // An IPv6-flagged address that holds a mapped value prints in the mixed form, for example
  // ::ffff:10.0.0.1.
  if (isMapped(b)) return "::ffff:" + dotted(b.data() + 12);
  int groups[8];
  // Each group is two bytes in big-endian order, so bytes 0x20 and 0x01 give group 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = b[2 * i] << 8 | b[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  // Finds the longest run of zero groups. The strict > keeps the first of equal runs, and a single
  // zero group is never compressed. Example: groups 1,0,0,2,0,0,0,3 give bestStart 4 and bestLen
  // 3.
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run so that the loop's ++i lands on the first group after it.
      i += bestLen - 1;
      continue;
    }
    // Adds a separator only when the text does not already end in ':', so nothing doubles the
    // colons of '::'. For 2001:db8::1 the pieces are '2001', ':db8', '::' and '1'.
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[8];
    // %x prints without leading zeros, and a 16-bit group needs at most four hex digits, which buf
    // holds.
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

// A decimal prefix length: digits only, at most `max`.
std::optional<int> parsePrefix(std::string_view s, int max) {
  if (s.empty()) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    // Checking after each digit stops a long input before it can overflow. Leading zeros pass
    // ('032' is 32), while '129' against a max of 128 fails on its third digit.
    if (n > max) return std::nullopt;
  }
  return n;
}

}  // namespace

std::string IPAddress::String() const { return v4 ? dotted(bytes.data()) : formatIPv6(bytes); }

IPAddress IPAddress::masked(int prefix) const {
  IPAddress out = *this;
  int len = v4 ? 4 : 16;
  for (int i = 0; i < len; ++i) {
    // keep is the number of bits of byte i that survive. With prefix 20, byte 2 keeps 4 bits (mask
    // 0xf0) and bytes 3 onward keep none. Bytes wholly inside the prefix are skipped.
    int keep = prefix - 8 * i;
    if (keep >= 8) continue;
    out.bytes[i] &= keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
  }
  return out;
}

bool IPAddress::isLoopback() const {
  if (v4) return bytes[0] == 127;
  // Builds ::1 to compare against, starting from the all-zero default address.
  IPAddress one;
  one.v4 = false;
  one.bytes[15] = 1;
  return *this == one;
}

std::optional<IPAddress> parseIP(std::string_view text) {
  std::string s(text);
  // An embedded NUL would end the C string early and leave the text after it unchecked, so such
  // text is refused.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  IPAddress ip;
  // IPv4 is tried first because the default v4 flag is already true.
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  if (isMapped(ip.bytes)) {
    std::array<std::uint8_t, 16> v4{};
    std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.begin());
    ip.bytes = v4;
    return ip;
  }
  ip.v4 = false;
  return ip;
}

std::string CIDR::String() const { return base::sprintf("%s/%d", ip.masked(prefix).String(), prefix); }

base::Result<CIDR> parseCIDR(std::string_view text) {
  auto invalid = [&] { return base::failf("invalid CIDR address: %s", text); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  std::string_view addr = text.substr(0, slash);
  auto ip = parseIP(addr);
  if (!ip) return invalid();
  bool writtenAsIPv6 = addr.find(':') != std::string_view::npos;
  auto prefix = parsePrefix(text.substr(slash + 1), writtenAsIPv6 ? 128 : 32);
  if (!prefix) return invalid();
  if (writtenAsIPv6 && ip->v4) {
    if (*prefix >= 96) return CIDR{*ip, *prefix - 96};
    // Shorter than the mapped range: an IPv6 block after all.
    IPAddress v6;
    // parseIP already moved the IPv4 bytes to the front, so the mapped layout is rebuilt here.
    v6.v4 = false;
    v6.bytes[10] = v6.bytes[11] = 0xff;
    std::copy(ip->bytes.begin(), ip->bytes.begin() + 4, v6.bytes.begin() + 12);
    return CIDR{v6, *prefix};
  }
  return CIDR{*ip, *prefix};
}

base::Result<InterfaceAddress> NormalizeAddress(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    auto ip = parseIP(text);
    if (!ip) return base::failf("invalid address %q", text);
    return InterfaceAddress{*ip, ip->bits(), base::sprintf("%s/%d", ip->String(), ip->bits())};
  }
  auto cidr = parseCIDR(text);
  if (!cidr) return base::fail(cidr.error());
  return InterfaceAddress{cidr->ip, cidr->prefix, cidr->String()};
}

base::Result<RouteDestination> parseRouteCIDR(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    auto ip = parseIP(text);
    if (!ip) return base::failf("invalid route %q", text);
    return RouteDestination{*ip, base::sprintf("%s/%d", ip->String(), ip->bits())};
  }
  auto cidr = parseCIDR(text);
  if (!cidr) return base::fail(cidr.error());
  return RouteDestination{cidr->ip, cidr->String()};
}

base::Result<HostPort> splitHostPort(std::string_view s) {
  auto fail = [&](const char* why) { return base::failf("address %s: %s", s, why); };
  // The last colon separates the port, so in '[::1]:51820' the split comes right before 51820.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t openFrom = 0, closeFrom = 0;  // no stray brackets past these offsets
  // s is not empty here, because a colon was found in it.
  if (s[0] == '[') {
    auto end = s.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == s.size()) return fail("missing port in address");
    // Anything between ']' and the port colon is refused. In '[::1]x:1' it is a missing port, and
    // in '[::1]::1' it is too many colons.
    if (end + 1 != colon) return fail(s[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = s.substr(1, end - 1);
    openFrom = 1, closeFrom = end + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // These searches start past the bracket pair already accepted, so any other '[' or ']' is stray.
  // Unbracketed text is searched from the start.
  if (s.substr(openFrom).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (s.substr(closeFrom).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(s.substr(colon + 1))};
}

bool IsLoopbackEndpoint(std::string_view endpoint) {
  std::string value = base::trimSpace(endpoint);
  if (value.empty()) return false;
  std::string host = value;
  // Without a valid host:port split the whole value is taken as the host, so a bare '::1' or
  // 'localhost' still counts.
  if (auto hp = splitHostPort(value)) host = hp->host;
  // Strips brackets left at either end, so '[::1]' without a port also parses.
  std::size_t b = 0, e = host.size();
  while (b < e && (host[b] == '[' || host[b] == ']')) ++b;
  while (e > b && (host[e - 1] == '[' || host[e - 1] == ']')) --e;
  host = host.substr(b, e - b);
  if (base::equalFoldASCII(host, "localhost")) return true;
  auto ip = parseIP(host);
  return ip && ip->isLoopback();
}

}  // namespace wireguard
